// A structural check of an XML document, for tests of the JUnit report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Why `xml` is not one well-formed element tree, or "" when it is: tags nest
// and close, attribute values are quoted, and character data holds no raw
// '<' and only the five predefined entities or character references. Enough
// for what the harness writes; no process is started for a real parser.
inline std::string xml_structure_error(std::string_view xml) {
  std::vector<std::string_view> open;
  bool had_root = false;
  const auto entity_ok = [&](std::size_t at) {
    const std::size_t end = xml.find(';', at);
    if (end == std::string_view::npos) return false;
    const std::string_view name = xml.substr(at + 1, end - at - 1);
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
           (name.size() > 1 && name[0] == '#');
  };
  for (std::size_t i = 0; i < xml.size();) {
    if (xml[i] == '&') {
      if (!entity_ok(i)) return "bad entity at " + std::to_string(i);
      ++i;
      continue;
    }
    if (xml[i] != '<') {
      if (open.empty() && xml[i] != '\n' && xml[i] != ' ') return "text outside the root";
      ++i;
      continue;
    }
    if (xml.substr(i, 2) == "<?") {
      const std::size_t end = xml.find("?>", i);
      if (end == std::string_view::npos || had_root) return "bad declaration";
      i = end + 2;
      continue;
    }
    const bool closing = xml.substr(i, 2) == "</";
    std::size_t j = i + (closing ? 2 : 1);
    const std::size_t name_start = j;
    while (j < xml.size() && xml[j] != ' ' && xml[j] != '>' && xml[j] != '/') ++j;
    const std::string_view name = xml.substr(name_start, j - name_start);
    if (name.empty()) return "empty tag name at " + std::to_string(i);
    bool self_closing = false;
    for (;;) {  // attributes up to '>' or "/>"
      if (j >= xml.size()) return "tag not closed: " + std::string(name);
      if (xml[j] == '>') break;
      if (xml.substr(j, 2) == "/>") {
        self_closing = true;
        ++j;
        break;
      }
      if (xml[j] == '"') {
        const std::size_t end = xml.find('"', j + 1);
        if (end == std::string_view::npos) return "attribute not closed";
        for (std::size_t k = j + 1; k < end; ++k) {
          if (xml[k] == '<') return "'<' in an attribute";
          if (xml[k] == '&' && !entity_ok(k)) return "bad entity in an attribute";
        }
        j = end + 1;
        continue;
      }
      ++j;
    }
    i = j + 1;
    if (closing) {
      if (open.empty() || open.back() != name) return "mismatched </" + std::string(name) + ">";
      open.pop_back();
    } else if (!self_closing) {
      if (open.empty() && had_root) return "second root element";
      had_root = true;
      open.push_back(name);
    }
  }
  if (!had_root) return "no root element";
  if (!open.empty()) return "unclosed <" + std::string(open.back()) + ">";
  return "";
}

}  // namespace test_support
