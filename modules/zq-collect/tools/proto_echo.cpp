// Reads one serialised RequestPacket on standard input and writes it back
// re-serialised, so that a client in another language can check that the
// agent's message classes parse and write its bytes unchanged. Exit status 1
// when the bytes do not parse.

#include <iostream>
#include <iterator>
#include <string>

#include "protos/protocol.pb.h"

int main()
{
    const std::string bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    halprof::protocol::messages::RequestPacket packet;
    if (!packet.ParseFromString(bytes)) {
        return 1;
    }
    std::string out;
    packet.SerializeToString(&out);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    return std::cout.good() ? 0 : 1;
}
