#include "server/drain.h"

#include "util/log.h"

namespace dhgreet {

void logException(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    log("Exception:", std::string_view(e.what()));
  } catch (...) {
    log("Exception:", "unknown");
  }
}

}  // namespace dhgreet
