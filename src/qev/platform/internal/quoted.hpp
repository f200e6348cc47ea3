// A text from outside shown inside a message: in double quotes, with '"' and
// '\' escaped by a backslash and every other control byte written as \xNN,
// so that a message stays one line whatever the text holds. Other bytes are
// kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace qev::platform {

std::string quoted_text(std::string_view text);

}  // namespace qev::platform
