/*
 * Works out which device a counter belongs to from the counter's name, and sets its mode and
 * instance count to match. The name up to the first underscore gives the device; names without a
 * GPU prefix fall back on the counter's mode. collect_gpu_devices must run over the counters
 * first, because apply_device_type uses the resulting set to replace a bare architecture name with
 * a concrete device of the same family. Separately, a fixed product table answers lookups by
 * hardware id and by counter name.
 */
#include "ozqformat/xml/device_type_calculator.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include "core/assertion_failure.hpp"
#include "core/xml/counter_sets.hpp"

namespace vantor::ozqformat::xml {
namespace {

constexpr std::string_view kov_prefix = "KOV_";
constexpr std::string_view dulra_prefix = "Dulra-";
constexpr std::string_view quentaro_prefix = "Quentaro-";
constexpr std::string_view vestral_name = "Dulra-Vestral";
constexpr std::string_view tolbrin_name = "Dulra-Tolbrin";
constexpr std::string_view video_prefix = "Dulra-V";
constexpr std::string_view display_prefix = "Dulra-D";
constexpr std::string_view architecture_names[] = {"Dulra-Vestral", "Dulra-Tolbrin", "Dulra-Keswy", "Dulra-Ormsel"};

// A product id whose top four bits are set names its product in those bits
// and the low four; the bits between are the revision.
constexpr std::uint32_t product_id_mask = 0xF00F;
constexpr std::uint32_t product_id_family_bits = 0xF000;
constexpr std::uint32_t product_id_whole = 0x6956;

// Invented products, named like the family's: the oldest series ("Dulra-4.."),
// Tolbrin ("Dulra-T" and a digit), then Keswy and later ("Dulra-G" and a
// digit, "Dulra-T" and a letter).
constexpr gpu_product_t gpu_products[] = {
    {2, "Dulra-450", "Aster", {0x0450}, 1},    {2, "Dulra-460", "Birch", {0x0460}, 1},
    {2, "Dulra-470", "Cedar", {0x0470}, 1},    {2, "Dulra-480", "Dogwood", {0x0480}, 1},
    {2, "Dulra-4A0", "Elder", {0x04A0}, 1},    {2, "Dulra-4B0", "Fennel", {0x04B0, 0x04B1}, 2},
    {3, "Dulra-T60", "Gorse", {0x6000}, 1},    {3, "Dulra-T65", "Hazel", {0x6001, 0x6956}, 2},
    {3, "Dulra-T70", "Ivy", {0x6002}, 1},      {3, "Dulra-T72", "Juniper", {0x6003}, 1},
    {3, "Dulra-T76", "Kale", {0x6004}, 1},     {3, "Dulra-T78", "Larch", {0x6005}, 1},
    {4, "Dulra-G51", "Maple", {0x7000}, 1},    {4, "Dulra-G52", "Nettle", {0x7001}, 1},
    {4, "Dulra-G57", "Olive", {0x7002}, 1},    {4, "Dulra-G68", "Poplar", {0x7003}, 1},
    {4, "Dulra-G77", "Quince", {0x7004}, 1},   {5, "Dulra-G310", "Rowan", {0x9000}, 1},
    {5, "Dulra-G510", "Sorrel", {0x9001}, 1},  {5, "Dulra-G610", "Tansy", {0x9002}, 1},
    {5, "Dulra-G710", "Umber", {0x9003}, 1},   {5, "Dulra-G615", "Vetch", {0x9004}, 1},
    {5, "Dulra-G715", "Willow", {0x9005}, 1},  {6, "Dulra-G720", "Yarrow", {0xA000}, 1},
    {6, "Dulra-G620", "Zinnia", {0xA001}, 1},  {6, "Dulra-G725", "Alder", {0xA002}, 1},
    {6, "Dulra-G625", "Bramble", {0xA003}, 1}, {6, "Dulra-G925", "Clover", {0xA004}, 1},
    {6, "Dulra-TKa", "Daisy", {0xA005}, 1},    {6, "Dulra-TSa", "Ember", {0xA006}, 1},
};

static_assert(std::size(gpu_products) == 30);

bool is_ascii_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// The oldest family: its own name or its products ("Dulra-4..").
bool is_oldest_family_name(std::string_view name) noexcept
{
    // The size test guards the read of the character after "Dulra-", so a bare "Dulra-" is
    // rejected without reading past its end.
    return name.starts_with(vestral_name) || (name.size() > dulra_prefix.size() && name.starts_with(dulra_prefix) &&
                                              name[dulra_prefix.size()] == vantor::xml::dulra_oldest_series_mark);
}

// Tolbrin: its own name or its products ("Dulra-T" and a digit).
bool is_tolbrin_family_name(std::string_view name) noexcept
{
    // Two characters after the prefix are read, hence the size test with + 1. The digit separates
    // the families: "Dulra-T60" is Tolbrin, "Dulra-TKa" is not.
    return name.starts_with(tolbrin_name) || (name.size() > dulra_prefix.size() + 1 && name.starts_with(dulra_prefix) &&
                                              name[dulra_prefix.size()] == vantor::xml::dulra_t_series_mark &&
                                              is_ascii_digit(name[dulra_prefix.size() + 1]));
}

bool is_gpu(const device_type_t& device) noexcept
{
    return device.basic_device_type == basic_device_type_t::gpu;
}

// The name starts with prefix, and "_" follows it.
bool names_product(std::string_view name, std::string_view prefix) noexcept
{
    // The underscore keeps a product from matching a longer one: "Dulra-G510_X" does not name
    // "Dulra-G51", which is of another generation.
    return !prefix.empty() && name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '_';
}

} // namespace

bool device_type_less_t::operator()(const device_type_t& a, const device_type_t& b) const noexcept
{
    // Orders by device type, then by the bytes of the name, so "Dulra-T60" comes before
    // "Dulra-T70". The views keep the tuples from copying the strings.
    return std::tuple(static_cast<std::int32_t>(a.basic_device_type), std::string_view(a.name)) <
           std::tuple(static_cast<std::int32_t>(b.basic_device_type), std::string_view(b.name));
}

std::span<const gpu_product_t> gpu_product_table() noexcept
{
    return gpu_products;
}

device_type_t device_type_of_gpu_name(std::string_view name)
{
    // Without an underscore find returns npos and the whole name is the device; "Dulra-G710_X"
    // gives "Dulra-G710".
    const std::string_view device = name.substr(0, name.find('_'));
    // Architecture names must be tried before the video prefix: "Dulra-Vestral" also starts with
    // "Dulra-V" and would otherwise be classed as video.
    for (const std::string_view architecture : architecture_names) {
        if (device.starts_with(architecture)) {
            return {basic_device_type_t::gpu, std::string(device)};
        }
    }
    if (device.starts_with(video_prefix)) {
        return {basic_device_type_t::video, std::string(device)};
    }
    if (device.starts_with(display_prefix)) {
        return {basic_device_type_t::display, std::string(device)};
    }
    return {basic_device_type_t::gpu, std::string(device)};
}

device_type_t device_type_of_counter(std::string_view counter_name, counter_mode_t mode)
{
    std::string_view name = counter_name;
    if (name.starts_with(kov_prefix)) {
        // The KOV_ prefix is dropped just when a GPU prefix follows. Other KOV_ names go on to the
        // mode switch, like names without it.
        const std::string_view rest = name.substr(kov_prefix.size());
        if (rest.starts_with(dulra_prefix) || rest.starts_with(quentaro_prefix)) {
            return device_type_of_gpu_name(rest);
        }
    }
    if (name.starts_with(dulra_prefix) || name.starts_with(quentaro_prefix)) {
        return device_type_of_gpu_name(name);
    }
    // The mode decides between cpu and system_wide here, and the device name stays empty.
    switch (mode) {
    case counter_mode_t::per_core:
        return {basic_device_type_t::cpu, {}};
    case counter_mode_t::system_wide:
        return {basic_device_type_t::system_wide, {}};
    }
    VANTOR_FAIL("Unexpected counter_mode_t");
}

gpu_device_set_t collect_gpu_devices(std::span<const capture_counter_attributes_t> counters,
                                     const std::set<std::string, std::less<>>& counters_xml_names)
{
    gpu_device_set_t devices;
    const auto consider = [&](const device_type_t& device) {
        // Architecture names are kept out because the set supplies the concrete devices they are
        // resolved to; letting them in could resolve a name to itself.
        if (!vantor::xml::is_dulra_architecture_name(device) && vantor::xml::is_dulra_vestral_or_later_name(device)) {
            devices.insert(device);
        }
    };
    for (const capture_counter_attributes_t& counter : counters) {
        consider(device_type_of_counter(counter.common.counter_name, counter.common.mode));
    }
    for (const std::string& name : counters_xml_names) {
        // These names come without a mode, so per_core stands in. It has no effect on names with a
        // GPU prefix.
        consider(device_type_of_counter(name, counter_mode_t::per_core));
    }
    return devices;
}

namespace {

// The family whose first device a family name resolves to: the oldest, the
// Tolbrin generation, or Keswy and later. A device is of one family at most.
std::optional<std::size_t> family_of(const device_type_t& device)
{
    // The returned number is the index into first_of_family_, so the numbering here and that
    // array's size must change together.
    if (is_gpu(device) && is_oldest_family_name(device.name)) {
        return 0;
    }
    if (is_gpu(device) && is_tolbrin_family_name(device.name)) {
        return 1;
    }
    if (vantor::xml::is_dulra_keswy_or_later_name(device)) {
        return 2;
    }
    return std::nullopt;
}

} // namespace

void gpu_device_set_t::insert(device_type_t device)
{
    const std::optional<std::size_t> family = family_of(device);
    // Keeps the smallest device per family as devices arrive, so lookups need no walk over the
    // set. After "Dulra-T70", inserting "Dulra-T60" replaces it, whatever the order of insertion.
    if (family && (!first_of_family_[*family] || device_type_less_t{}(device, *first_of_family_[*family]))) {
        first_of_family_[*family] = device;
    }
    // Must come last, since the move empties device and the family entry is copied from it above.
    devices_.insert(std::move(device));
}

// Returns null when the device has no family or none of that family was inserted. The pointer
// refers to storage inside the set, and a later insert can change what it points to.
const device_type_t* gpu_device_set_t::first_of_family(const device_type_t& device) const noexcept
{
    const std::optional<std::size_t> family = family_of(device);
    return family && first_of_family_[*family] ? &*first_of_family_[*family] : nullptr;
}

std::uint64_t& device_entries_examined() noexcept
{
    // One count per thread, returned by reference so that callers can reset it as well as read it.
    thread_local std::uint64_t examined = 0;
    return examined;
}

// With "Dulra-T60" and "Dulra-T70" collected, "Dulra-Tolbrin" becomes "Dulra-T60". A concrete
// device, or an architecture with no collected device, comes back unchanged.
device_type_t resolve_architecture_device(const gpu_device_set_t& devices, const device_type_t& device)
{
    if (!vantor::xml::is_dulra_architecture_name(device)) {
        return device;
    }
    const device_type_t* first = devices.first_of_family(device);
    if (first == nullptr) {
        return device;
    }
    ++device_entries_examined();
    return {basic_device_type_t::gpu, first->name};
}

void apply_device_type(const gpu_device_set_t& devices, capture_counter_attributes_t& counter, std::uint32_t cores,
                       std::uint32_t gpu_cores)
{
    counter_attributes_t& common = counter.common;
    // The device has to be derived before the switch below overwrites common.mode, which is an
    // input for names without a GPU prefix.
    device_type_t device =
        resolve_architecture_device(devices, device_type_of_counter(common.counter_name, common.mode));
    // A reference to the counter's own core_count: for the oldest GPUs it is read as input, in the
    // other cases simply overwritten. Each case leaves at least 1, even when cores or gpu_cores is
    // 0.
    std::uint32_t& instances = common.basic_properties.core_count;
    switch (device.basic_device_type) {
    case basic_device_type_t::cpu:
        common.mode = counter_mode_t::per_core;
        instances = std::max<std::uint32_t>(cores, 1);
        break;
    case basic_device_type_t::display:
    case basic_device_type_t::system_wide:
    case basic_device_type_t::video:
        common.mode = counter_mode_t::system_wide;
        instances = 1;
        break;
    case basic_device_type_t::gpu:
        if (is_oldest_family_name(device.name)) {
            // The oldest GPUs count for the whole GPU unless told otherwise.
            common.mode = instances < 2 ? counter_mode_t::system_wide : counter_mode_t::per_core;
            // A core_count of 0 ends as one system-wide instance, while 4 stays at 4 and counts
            // per core.
            instances = std::max<std::uint32_t>(instances, 1);
        } else {
            common.mode = counter_mode_t::per_core;
            instances = std::max<std::uint32_t>(gpu_cores, 1);
        }
        break;
    default:
        VANTOR_FAIL("invalid basic_device_type_t");
    }
    // Moved last, because the cases above still read device.name.
    common.basic_properties.device_type = std::move(device);
}

const gpu_product_t* gpu_product_by_id(std::uint32_t id) noexcept
{
    // Id 0x7A31 is masked to 0x7001 and finds "Dulra-G52". Ids with the top four bits clear, such
    // as 0x0460, are compared whole. So is 0x6956, which the mask would turn into 0x6006, an id
    // not in the table.
    const std::uint32_t low = id & 0xFFFF;
    const std::uint32_t key =
        low == product_id_whole || (id & product_id_family_bits) == 0 ? low : id & product_id_mask;
    for (const gpu_product_t& product : gpu_products) {
        // Stops at id_count because unused slots hold 0; scanning them would let id 0 match a
        // product.
        for (std::size_t i = 0; i < product.id_count; ++i) {
            if (product.ids[i] == key) {
                return &product;
            }
        }
    }
    return nullptr;
}

// Accepts both names in the table, with or without KOV_: "KOV_Maple_X" and "Dulra-G51_X" both give
// 4. Returns 0 when no product matches, including a product name with no underscore after it.
std::uint32_t gpu_generation_of_counter_name(std::string_view name) noexcept
{
    if (name.starts_with(kov_prefix)) {
        name.remove_prefix(kov_prefix.size());
    }
    for (const gpu_product_t& product : gpu_products) {
        if (names_product(name, product.internal_name) || names_product(name, product.product_name)) {
            return product.generation;
        }
    }
    return 0;
}

} // namespace vantor::ozqformat::xml
