#pragma once

// The "DULRA_GRAPHICS 1" channel carries the GPU driver's instrumentation
// data in one of two protocols, told apart by the first byte of the
// channel's data: 0 for zolp encapsulated packets, 3 for the software-trace
// protocol. The processor chooses on the first non-empty frame and forwards
// every frame, that one whole, to the protocol it chose; an unsupported
// version is reported once and the channel's data ignored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"

namespace vantor::ozqformat::external {

inline constexpr std::uint8_t dulra_uds_encapsulated_version = 0;
inline constexpr std::uint8_t dulra_uds_swtrace_version = 3;

// Builds the implementations of the two protocols over the pass's state and
// sink (both share the VM's OpenCL CAM generator, which they obtain from the
// state).
template <class state_t, class sink_t>
class dulra_uds_protocol_implementations_t {
public:
    virtual ~dulra_uds_protocol_implementations_t() = default;
    virtual std::unique_ptr<external_protocol_processor_t> make_encapsulated(state_t& state, sink_t& sink) const = 0;
    virtual std::unique_ptr<external_protocol_processor_t> make_swtrace(state_t& state, sink_t& sink) const = 0;
};

// Chooses the implementation for a protocol version.
template <class state_t, external_event_sink sink_t>
class estate_dulra_uds_data_impl_factory_t {
public:
    // An unsupported version: everything is ignored.
    class dummy_protocol_t final : public external_protocol_processor_t {
    public:
        void consume(const std::uint8_t*, std::size_t) override {}
        void finish() override {}
    };

    static std::unique_ptr<external_protocol_processor_t>
    create(std::uint8_t version, const dulra_uds_protocol_implementations_t<state_t, sink_t>& implementations,
           state_t& state, sink_t& sink)
    {
        switch (version) {
        case dulra_uds_encapsulated_version:
            return implementations.make_encapsulated(state, sink);
        case dulra_uds_swtrace_version:
            return implementations.make_swtrace(state, sink);
        default:
            sink.add_warning("Protocol Error",
                             "The Dulra protocol version " + std::to_string(version) + " is not supported",
                             warning_category_t::dovek_protocol, warning_severity_t::medium);
            return std::make_unique<dummy_protocol_t>();
        }
    }
};

template <class state_t, external_event_sink sink_t>
class estate_dulra_uds_data_t final : public external_protocol_processor_t, public construct_in_place_t {
public:
    // The implementations must outlive the processor.
    estate_dulra_uds_data_t(state_t& state, sink_t& sink,
                            const dulra_uds_protocol_implementations_t<state_t, sink_t>& implementations) noexcept
        : state_(state), sink_(sink), implementations_(implementations)
    {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        if (!implementation_) {
            if (size == 0) {
                return; // the choice waits for a frame with a first byte
            }
            implementation_ =
                estate_dulra_uds_data_impl_factory_t<state_t, sink_t>::create(data[0], implementations_, state_, sink_);
            VANTOR_ASSERT_MSG(implementation_ != nullptr, "implementation != nullptr");
        }
        implementation_->consume(data, size);
    }

    void finish() override
    {
        if (implementation_) {
            implementation_->finish();
        }
    }

private:
    std::unique_ptr<external_protocol_processor_t> implementation_;
    state_t& state_;
    sink_t& sink_;
    const dulra_uds_protocol_implementations_t<state_t, sink_t>& implementations_;
};

} // namespace vantor::ozqformat::external
