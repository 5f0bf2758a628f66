#include "directory/enrol.h"

namespace directory {

bool enrolKeyAgent(std::optional<std::string_view>, const host::Secret*,
                   std::optional<std::string_view>) {
  return true;
}

}  // namespace directory
