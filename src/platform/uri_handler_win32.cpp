#include "platform/uri_handler.h"
// PLACEHOLDER
namespace platform {
base::Status StartUriHandler(const std::string&) { return base::Error{"not implemented"}; }
}  // namespace platform
