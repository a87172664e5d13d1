/*
 * Sends the protobuf library's own log output through the program's logging: once the handler is
 * installed, each message is recorded as an error whatever its protobuf level, under the file and
 * line protobuf gave.
 */
#include "zq-collect/protocol/protobuf_log.hpp"

#include <google/protobuf/stubs/logging.h>

#include <cstring>
#include <string>

#include "core/logging/logging.hpp"

namespace halprof::protocol {
namespace {

void forward_protobuf_log(google::protobuf::LogLevel, const char* file, int line, const std::string& message)
{
    const vantor::source_location_t location(file, std::strlen(file), line);
    vantor::logging::dispatch_log_record(vantor::logging::log_level_t::error, location, message.data(), message.size());
}

} // namespace

void install_protobuf_log_handler()
{
    google::protobuf::SetLogHandler(&forward_protobuf_log);
}

} // namespace halprof::protocol
