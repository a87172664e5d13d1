#pragma once

namespace halprof::protocol {

// Sends the Protocol Buffers runtime's log lines (such as a string field
// that is not UTF-8 being serialised) to the agent's log, at error level.
void install_protobuf_log_handler();

} // namespace halprof::protocol
