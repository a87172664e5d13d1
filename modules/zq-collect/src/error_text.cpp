#include "zq-collect/error_text.hpp"

#include <boost/system/system_error.hpp>
#include <string_view>

namespace halprof {

std::string error_text(const std::exception& failure)
{
    const auto* system_error = dynamic_cast<const boost::system::system_error*>(&failure);
    if (system_error == nullptr) {
        return failure.what();
    }
    // what() is "<prefix>: " followed by the code's own what(), or that alone.
    std::string_view text = system_error->what();
    const std::string detail = system_error->code().what();
    if (!text.ends_with(detail)) {
        return std::string(text);
    }
    text.remove_suffix(detail.size());
    return std::string(text) + system_error->code().message();
}

} // namespace halprof
