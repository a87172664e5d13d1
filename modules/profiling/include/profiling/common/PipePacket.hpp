#pragma once

#include <cstdint>
#include <memory>

namespace kov::pipe {

// One packet of the profiling pipe: its header word and the data it owns.
class PipePacket {
public:
    // Family and packet id come from the header word (bits 26-31 and 16-25).
    // A packet without data carries no buffer: a length of 0 with data
    // throws InvalidArgumentException, after the data is released.
    PipePacket(std::uint32_t header, std::uint32_t length, std::unique_ptr<unsigned char[]> data);

    PipePacket(PipePacket&&) noexcept = default;
    PipePacket& operator=(PipePacket&&) noexcept = default;
    PipePacket(const PipePacket&) = delete;
    PipePacket& operator=(const PipePacket&) = delete;

    std::uint32_t GetHeader() const noexcept { return m_Header; }
    std::uint32_t GetPacketFamily() const noexcept { return m_PacketFamily; }
    std::uint32_t GetPacketId() const noexcept { return m_PacketId; }
    std::uint32_t GetLength() const noexcept { return m_Length; }
    const unsigned char* GetData() const noexcept { return m_Data.get(); }

private:
    std::uint32_t m_Header;
    std::uint32_t m_PacketFamily;
    std::uint32_t m_PacketId;
    std::uint32_t m_Length;
    std::unique_ptr<unsigned char[]> m_Data;
};

// The base of the handlers that decode one kind of packet, named by family
// and packet id. The version is kept for the stream's records only.
class CommandHandlerFunctor {
public:
    CommandHandlerFunctor(std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version) noexcept
        : m_FamilyId(familyId), m_PacketId(packetId), m_Version(version)
    {}
    CommandHandlerFunctor(const CommandHandlerFunctor&) = delete;
    CommandHandlerFunctor& operator=(const CommandHandlerFunctor&) = delete;
    virtual ~CommandHandlerFunctor() = default;

    virtual void operator()(const PipePacket& packet) = 0;

    std::uint32_t GetFamilyId() const noexcept { return m_FamilyId; }
    std::uint32_t GetPacketId() const noexcept { return m_PacketId; }
    std::uint32_t GetVersion() const noexcept { return m_Version; }

private:
    std::uint32_t m_FamilyId;
    std::uint32_t m_PacketId;
    std::uint32_t m_Version;
};

} // namespace kov::pipe
