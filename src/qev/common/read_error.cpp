#include "qev/common/read_error.hpp"

namespace qev::common {

std::string diagnostic(const ReadError& error) {
  return "ReadError(" + error.message + ")";
}

std::ostream& operator<<(std::ostream& out, const ReadError& error) {
  return out << diagnostic(error);
}

}  // namespace qev::common
