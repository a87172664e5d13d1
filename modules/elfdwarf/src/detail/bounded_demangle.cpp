// Names are measured before LLVM prints them. The Itanium form is parsed by
// LLVM's own parser with every recursive production counted, and the tree
// it builds is measured without recursion; the Rust form is walked by a
// reader of its grammar that follows each back-reference once; the
// Microsoft and D forms, which no compiler of the images we read emits, are
// held to short names with few back-references. A name that passes is
// handed to llvm::demangle unchanged, so what it prints is what LLVM prints.

#include "elfdwarf/detail/bounded_demangle.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <llvm/Demangle/Demangle.h>
#include <llvm/Demangle/ItaniumDemangle.h>
#include <llvm/Demangle/MicrosoftDemangle.h>

#include "core/string_printf.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

namespace itanium = llvm::itanium_demangle;

constexpr std::uint64_t saturated_figure = std::numeric_limits<std::uint64_t>::max() / 4;

std::uint64_t sum(std::uint64_t a, std::uint64_t b)
{
    return std::min(saturated_figure, a + b);
}

std::uint64_t product(std::uint64_t a, std::uint64_t b)
{
    if (a == 0 || b == 0) {
        return 0;
    }
    return a > saturated_figure / b ? saturated_figure : a * b;
}

// ---------------------------------------------------------------- Itanium

// Bump allocation for one parse; nodes are trivially dropped with it.
class node_arena_t {
public:
    void reset()
    {
        blocks_.clear();
        used_ = capacity_ = 0;
    }

    template <class T, class... Args>
    itanium::Node* makeNode(Args&&... args)
    {
        return new (allocate(sizeof(T))) T(std::forward<Args>(args)...);
    }

    void* allocateNodeArray(std::size_t count) { return allocate(sizeof(itanium::Node*) * count); }

private:
    void* allocate(std::size_t size)
    {
        size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (used_ + size > capacity_) {
            const std::size_t block = std::max<std::size_t>(size, 4096);
            blocks_.push_back(std::make_unique<std::max_align_t[]>(block / sizeof(std::max_align_t) + 1));
            used_ = 0;
            capacity_ = block;
        }
        void* at = reinterpret_cast<char*>(blocks_.back().get()) + used_;
        used_ += size;
        return at;
    }

    std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

// LLVM's parser reaches every recursive production through the derived
// parser, so counting here bounds its stack. A production past the limit
// fails the parse, which then unwinds at once.
class counting_parser_t : public itanium::AbstractManglingParser<counting_parser_t, node_arena_t> {
    using base_t = itanium::AbstractManglingParser<counting_parser_t, node_arena_t>;

    class level_t {
    public:
        explicit level_t(counting_parser_t& parser) : parser_(parser)
        {
            ++parser_.level_;
            parser_.deepest = std::max(parser_.deepest, parser_.level_);
        }
        ~level_t() { --parser_.level_; }
        level_t(const level_t&) = delete;
        level_t& operator=(const level_t&) = delete;
        [[nodiscard]] bool too_deep() const { return parser_.level_ > max_demangle_nesting; }

    private:
        counting_parser_t& parser_;
    };

public:
    using base_t::base_t;

    std::uint64_t deepest = 0;

#define VANTOR_COUNTED(call)                                                                                         \
    level_t level(*this);                                                                                            \
    if (level.too_deep()) {                                                                                          \
        First = Last;                                                                                                \
        return nullptr;                                                                                              \
    }                                                                                                                \
    return call

    itanium::Node* parseType() { VANTOR_COUNTED(base_t::parseType()); }
    itanium::Node* parseQualifiedType() { VANTOR_COUNTED(base_t::parseQualifiedType()); }
    itanium::Node* parseExpr() { VANTOR_COUNTED(base_t::parseExpr()); }
    itanium::Node* parseBracedExpr() { VANTOR_COUNTED(base_t::parseBracedExpr()); }
    itanium::Node* parseEncoding(bool parse_params = true) { VANTOR_COUNTED(base_t::parseEncoding(parse_params)); }
    itanium::Node* parseName(NameState* state = nullptr) { VANTOR_COUNTED(base_t::parseName(state)); }
    itanium::Node* parseNestedName(NameState* state) { VANTOR_COUNTED(base_t::parseNestedName(state)); }
    itanium::Node* parseLocalName(NameState* state) { VANTOR_COUNTED(base_t::parseLocalName(state)); }
    itanium::Node* parseTemplateArg() { VANTOR_COUNTED(base_t::parseTemplateArg()); }
    itanium::Node* parseTemplateArgs(bool tag_templates = false)
    {
        VANTOR_COUNTED(base_t::parseTemplateArgs(tag_templates));
    }
    itanium::Node* parseTemplateParamDecl(TemplateParamList* params)
    {
        VANTOR_COUNTED(base_t::parseTemplateParamDecl(params));
    }
    itanium::Node* parseConstraintExpr() { VANTOR_COUNTED(base_t::parseConstraintExpr()); }
    itanium::Node* parseUnresolvedName(bool global) { VANTOR_COUNTED(base_t::parseUnresolvedName(global)); }
    itanium::Node* parseUnresolvedType() { VANTOR_COUNTED(base_t::parseUnresolvedType()); }
    itanium::Node* parseSpecialName() { VANTOR_COUNTED(base_t::parseSpecialName()); }
    itanium::Node* parseFunctionType() { VANTOR_COUNTED(base_t::parseFunctionType()); }
    itanium::Node* parseExprPrimary() { VANTOR_COUNTED(base_t::parseExprPrimary()); }
    itanium::Node* parseUnqualifiedName(NameState* state, itanium::Node* scope, itanium::ModuleName* module)
    {
        VANTOR_COUNTED(base_t::parseUnqualifiedName(state, scope, module));
    }
#undef VANTOR_COUNTED

private:
    std::uint64_t level_ = 0;
};

// Vendor types with arguments ("u<name>I<type>E") are the one production
// LLVM's parser nests into without passing through the derived parser: each
// level needs its own occurrence in the name, so their count bounds that
// nesting.
std::uint64_t vendor_type_openings(std::string_view name)
{
    std::uint64_t count = 0;
    for (std::size_t i = 0; i + 2 < name.size(); ++i) {
        if (name[i] != 'u' || !std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
            continue;
        }
        std::size_t at = i + 1;
        std::uint64_t length = 0;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && length <= name.size()) {
            length = length * 10 + static_cast<std::uint64_t>(name[at] - '0');
            ++at;
        }
        if (length <= name.size() - at && at + length < name.size() && name[at + length] == 'I') {
            ++count;
        }
    }
    return count;
}

// The fixed text a node prints around its children and strings, at most:
// the longest are the expanded standard substitutions and a function's
// qualifiers, exception specification and attributes.
std::uint64_t fixed_text(itanium::Node::Kind kind)
{
    using enum itanium::Node::Kind;
    switch (kind) {
    case KNameType:
    case KParameterPack:
    case KTemplateArgumentPack:
    case KNodeArrayNode:
    case KNameWithTemplateArgs:
    case KForwardTemplateReference:
        return 0;
    case KNestedName:
    case KTemplateArgs:
    case KParameterPackExpansion:
        return 4;
    case KPointerType:
    case KReferenceType:
        return 8;
    case KQualType:
        return 32;
    case KExpandedSpecialSubstitution:
    case KSpecialSubstitution:
        return 96;
    default:
        return 128;
    }
}

// The nodes a node prints and the bytes of the strings it holds.
void children_of(const itanium::Node* node, std::vector<const itanium::Node*>& children, std::uint64_t& strings)
{
    node->visit([&](const auto* concrete) {
        using node_t = std::remove_cvref_t<decltype(*concrete)>;
        if constexpr (std::is_same_v<node_t, itanium::ForwardTemplateReference>) {
            children.push_back(concrete->Ref);
        } else {
            concrete->match([&](const auto&... values) {
                const auto take = [&](const auto& value) {
                    using value_t = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_convertible_v<value_t, const itanium::Node*>) {
                        children.push_back(value);
                    } else if constexpr (std::is_same_v<value_t, itanium::NodeArray>) {
                        for (const itanium::Node* element : value) {
                            children.push_back(element);
                        }
                    } else if constexpr (std::is_same_v<value_t, std::string_view>) {
                        strings = sum(strings, value.size());
                    }
                };
                (take(values), ...);
            });
        }
    });
}

// A pack printed outside an expansion prints one element, an expansion
// prints its child once per element of the pack it meets first: the
// longest pack of the tree bounds both.
std::uint64_t longest_pack(const itanium::Node* root)
{
    std::uint64_t longest = 1;
    std::vector<const itanium::Node*> stack{root};
    std::unordered_map<const itanium::Node*, bool> seen;
    std::vector<const itanium::Node*> children;
    while (!stack.empty()) {
        const itanium::Node* node = stack.back();
        stack.pop_back();
        if (node == nullptr || !seen.try_emplace(node, true).second) {
            continue;
        }
        if (node->getKind() == itanium::Node::KParameterPack) {
            static_cast<const itanium::ParameterPack*>(node)->match(
                [&](itanium::NodeArray elements) { longest = std::max<std::uint64_t>(longest, elements.size()); });
        }
        std::uint64_t strings = 0;
        children.clear();
        children_of(node, children, strings);
        stack.insert(stack.end(), children.begin(), children.end());
    }
    return longest;
}

struct node_figures_t {
    std::uint64_t nesting = 0;
    std::uint64_t bytes = 0;
};

// What printing the tree would take: each node's fixed text and strings,
// plus its children, those of a pack expansion once per pack element. The
// tree shares nodes (substitutions), so each is measured once, in a walk
// with its own stack; a cycle (possible through forward template
// references) is refused.
std::optional<node_figures_t> measure_tree(const itanium::Node* root)
{
    const std::uint64_t pack_elements = longest_pack(root);
    struct entry_t {
        bool done = false;
        node_figures_t figures;
    };
    struct frame_t {
        const itanium::Node* node;
        std::vector<const itanium::Node*> children;
        std::size_t next = 0;
        std::uint64_t own = 0;
    };
    std::unordered_map<const itanium::Node*, entry_t> state;
    std::vector<frame_t> stack;
    const auto push = [&](const itanium::Node* node) -> bool {
        const auto [it, inserted] = state.try_emplace(node, entry_t{});
        if (!inserted) {
            return it->second.done; // still on the stack: a cycle
        }
        frame_t frame{node, {}, 0, fixed_text(node->getKind())};
        children_of(node, frame.children, frame.own);
        stack.push_back(std::move(frame));
        return true;
    };
    if (root == nullptr || !push(root)) {
        return std::nullopt;
    }
    while (!stack.empty()) {
        frame_t& frame = stack.back();
        if (frame.next < frame.children.size()) {
            const itanium::Node* child = frame.children[frame.next++];
            if (child != nullptr && !push(child)) {
                return std::nullopt;
            }
            continue;
        }
        node_figures_t figures{1, sum(frame.own, 2)};
        std::uint64_t children_bytes = 0;
        for (const itanium::Node* child : frame.children) {
            if (child != nullptr) {
                const node_figures_t& done = state.at(child).figures;
                figures.nesting = std::max(figures.nesting, sum(done.nesting, 1));
                children_bytes = sum(children_bytes, sum(done.bytes, 4));
            }
        }
        using enum itanium::Node::Kind;
        const itanium::Node::Kind kind = frame.node->getKind();
        const bool repeats = kind == KParameterPackExpansion || kind == KSizeofParamPackExpr || kind == KFoldExpr;
        figures.bytes = sum(figures.bytes, repeats ? product(children_bytes, pack_elements) : children_bytes);
        entry_t& entry = state.at(frame.node);
        entry.done = true;
        entry.figures = figures;
        stack.pop_back();
    }
    return state.at(root).figures;
}

demangle_cost_t measure_itanium(std::string_view name)
{
    demangle_cost_t cost;
    const std::uint64_t vendor_levels = vendor_type_openings(name);
    if (vendor_levels > max_demangle_nesting) {
        return {false, vendor_levels, 0};
    }
    counting_parser_t parser(name.data(), name.data() + name.size());
    const itanium::Node* root = parser.parse();
    cost.nesting = sum(parser.deepest, vendor_levels);
    if (parser.deepest > max_demangle_nesting) {
        cost.bounded = false;
        return cost;
    }
    if (root == nullptr) {
        return cost; // LLVM gives the name back unchanged
    }
    const std::optional<node_figures_t> figures = measure_tree(root);
    if (!figures) {
        cost.bounded = false;
        return cost;
    }
    cost.nesting = std::max(cost.nesting, figures->nesting);
    cost.bytes = figures->bytes;
    cost.bounded = cost.nesting <= max_demangle_nesting;
    return cost;
}

// ------------------------------------------------------------------- Rust

// A reader of the Rust symbol grammar that adds up, for each production, at
// least what LLVM prints for it. A back-reference is measured once per
// position and kind. Its grammar takes all LLVM's does: where it stops, LLVM
// has stopped too, having printed no more than measured so far.
class rust_measure_t {
public:
    explicit rust_measure_t(std::string_view input) : input_(input) {}

    demangle_cost_t run()
    {
        std::uint64_t bytes = 0;
        if (peek_digit()) {
            (void)decimal();
        }
        bytes = path();
        if (ok_ && at_ < input_.size() && std::isupper(static_cast<unsigned char>(input_[at_]))) {
            (void)path(); // the instantiating crate, not printed
        }
        // A vendor suffix is printed as it is, in parentheses.
        bytes = sum(bytes, sum(input_.size() - std::min(at_, input_.size()), 3));
        return {deepest_ <= max_demangle_nesting && !too_deep_, deepest_, bytes};
    }

private:
    enum class kind_t { path, type, constant };

    class level_t {
    public:
        explicit level_t(rust_measure_t& reader) : reader_(reader)
        {
            ++reader_.level_;
            reader_.deepest_ = std::max(reader_.deepest_, reader_.level_);
            if (reader_.level_ > max_demangle_nesting) {
                reader_.too_deep_ = true;
                reader_.ok_ = false;
            }
        }
        ~level_t() { --reader_.level_; }
        level_t(const level_t&) = delete;
        level_t& operator=(const level_t&) = delete;

    private:
        rust_measure_t& reader_;
    };

    bool peek_digit() const { return at_ < input_.size() && std::isdigit(static_cast<unsigned char>(input_[at_])); }

    char next()
    {
        if (!ok_ || at_ >= input_.size()) {
            ok_ = false;
            return '\0';
        }
        return input_[at_++];
    }

    bool take(char c)
    {
        if (ok_ && at_ < input_.size() && input_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::uint64_t decimal()
    {
        if (!peek_digit()) {
            ok_ = false;
            return 0;
        }
        if (input_[at_] == '0') {
            ++at_;
            return 0;
        }
        std::uint64_t value = 0;
        while (peek_digit()) {
            value = sum(product(value, 10), static_cast<std::uint64_t>(input_[at_++] - '0'));
        }
        return value;
    }

    std::uint64_t base62()
    {
        if (take('_')) {
            return 0;
        }
        std::uint64_t value = 0;
        while (ok_ && at_ < input_.size() && input_[at_] != '_') {
            const char c = input_[at_++];
            std::uint64_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint64_t>(c - '0');
            } else if (c >= 'a' && c <= 'z') {
                digit = 10 + static_cast<std::uint64_t>(c - 'a');
            } else if (c >= 'A' && c <= 'Z') {
                digit = 36 + static_cast<std::uint64_t>(c - 'A');
            } else {
                ok_ = false;
                return 0;
            }
            value = sum(product(value, 62), digit);
        }
        if (!take('_')) {
            ok_ = false;
        }
        return sum(value, 1);
    }

    void disambiguator()
    {
        if (take('s')) {
            (void)base62();
        }
    }

    // Punycode decodes to no more code points than it has characters, each
    // at most four bytes.
    std::uint64_t undisambiguated_identifier()
    {
        const bool punycode = take('u');
        const std::uint64_t length = decimal();
        (void)take('_');
        if (!ok_ || length > input_.size() - at_) {
            ok_ = false;
            return 0;
        }
        at_ += static_cast<std::size_t>(length);
        return punycode ? product(length, 4) : length;
    }

    std::uint64_t identifier()
    {
        disambiguator();
        // A namespace's decoration ("{closure#12}") is fixed text and a number.
        return sum(undisambiguated_identifier(), 48);
    }

    std::uint64_t backref(kind_t kind)
    {
        const std::size_t start = at_ - 1;
        const std::uint64_t target = base62();
        if (!ok_ || target >= start) {
            ok_ = false;
            return 0;
        }
        auto& memo = memo_[static_cast<int>(kind)];
        if (const auto found = memo.find(static_cast<std::size_t>(target)); found != memo.end()) {
            return found->second;
        }
        const std::size_t resume = at_;
        at_ = static_cast<std::size_t>(target);
        const std::uint64_t bytes = kind == kind_t::path ? path() : kind == kind_t::type ? type() : constant();
        at_ = resume;
        if (ok_) {
            memo.emplace(static_cast<std::size_t>(target), bytes);
        }
        return bytes;
    }

    std::uint64_t lifetime_binder()
    {
        // Each bound lifetime is printed by name, up to "'_" and 20 digits.
        return take('G') ? product(sum(base62(), 1), 24) : 0;
    }

    std::uint64_t generic_arg()
    {
        if (take('L')) {
            (void)base62();
            return 24;
        }
        if (take('K')) {
            return constant();
        }
        return type();
    }

    std::uint64_t path()
    {
        const level_t level(*this);
        if (!ok_) {
            return 0;
        }
        switch (next()) {
        case 'C':
            return identifier();
        case 'M':
            disambiguator();
            (void)path();
            return sum(type(), 4);
        case 'X': {
            disambiguator();
            (void)path();
            const std::uint64_t self = type();
            return sum(sum(self, path()), 8);
        }
        case 'Y': {
            const std::uint64_t self = type();
            return sum(sum(self, path()), 8);
        }
        case 'N': {
            if (!std::isalpha(static_cast<unsigned char>(next()))) {
                ok_ = false;
                return 0;
            }
            const std::uint64_t prefix = path();
            return sum(sum(prefix, identifier()), 4);
        }
        case 'I': {
            std::uint64_t bytes = sum(path(), 4);
            while (ok_ && !take('E')) {
                bytes = sum(bytes, sum(generic_arg(), 2));
                if (at_ >= input_.size()) {
                    ok_ = false;
                }
            }
            return bytes;
        }
        case 'B':
            return backref(kind_t::path);
        default:
            ok_ = false;
            return 0;
        }
    }

    std::uint64_t type()
    {
        const level_t level(*this);
        if (!ok_ || at_ >= input_.size()) {
            ok_ = false;
            return 0;
        }
        const char c = input_[at_];
        if (c == '\0') {
            ok_ = false;
            return 0;
        }
        if (std::strchr("abcdefhijlmnopstuvxyz", c) != nullptr) {
            ++at_;
            return 8;
        }
        if (std::strchr("CMXYNI", c) != nullptr) {
            return path();
        }
        ++at_;
        switch (c) {
        case 'A': {
            const std::uint64_t element = type();
            return sum(sum(element, constant()), 4);
        }
        case 'S':
            return sum(type(), 2);
        case 'T': {
            std::uint64_t bytes = 3;
            while (ok_ && !take('E')) {
                bytes = sum(bytes, sum(type(), 2));
                if (at_ >= input_.size()) {
                    ok_ = false;
                }
            }
            return bytes;
        }
        case 'R':
        case 'Q':
            if (take('L')) {
                (void)base62();
            }
            return sum(type(), 32);
        case 'P':
        case 'O':
            return sum(type(), 8);
        case 'F': {
            std::uint64_t bytes = sum(lifetime_binder(), 32);
            (void)take('U');
            if (take('K')) {
                bytes = take('C') ? sum(bytes, 1) : sum(bytes, undisambiguated_identifier());
            }
            while (ok_ && !take('E')) {
                bytes = sum(bytes, sum(type(), 2));
                if (at_ >= input_.size()) {
                    ok_ = false;
                }
            }
            return sum(bytes, sum(type(), 4));
        }
        case 'D': {
            std::uint64_t bytes = sum(lifetime_binder(), 8);
            while (ok_ && !take('E')) {
                bytes = sum(bytes, sum(path(), 4));
                while (ok_ && take('p')) {
                    bytes = sum(bytes, sum(undisambiguated_identifier(), 6));
                    bytes = sum(bytes, type());
                }
                if (at_ >= input_.size()) {
                    ok_ = false;
                }
            }
            if (!take('L')) {
                ok_ = false;
                return bytes;
            }
            (void)base62();
            return sum(bytes, 28);
        }
        case 'B':
            return backref(kind_t::type);
        default:
            ok_ = false;
            return 0;
        }
    }

    std::uint64_t constant_data()
    {
        (void)take('n');
        std::uint64_t digits = 0;
        while (ok_ && at_ < input_.size() && std::isxdigit(static_cast<unsigned char>(input_[at_]))) {
            ++at_;
            ++digits;
        }
        if (!take('_')) {
            ok_ = false;
        }
        // Printed in decimal, as a character literal with its escape, or in
        // hexadecimal past 64 bits.
        return sum(product(digits, 2), 16);
    }

    std::uint64_t constant()
    {
        const level_t level(*this);
        if (!ok_ || at_ >= input_.size()) {
            ok_ = false;
            return 0;
        }
        const char c = input_[at_++];
        if (c == '\0') {
            ok_ = false;
            return 0;
        }
        if (c == 'p') {
            return 1;
        }
        if (c == 'B') {
            return backref(kind_t::constant);
        }
        if (std::strchr("abcdefhijlmnostxy", c) != nullptr) {
            return constant_data();
        }
        // Structured constants of newer compilers: strings, references,
        // arrays, tuples and values of named types.
        switch (c) {
        case 'e':
            return sum(constant_data(), 0);
        case 'R':
        case 'Q':
            return sum(constant(), 8);
        case 'A':
        case 'T': {
            std::uint64_t bytes = 4;
            while (ok_ && !take('E')) {
                bytes = sum(bytes, sum(constant(), 2));
                if (at_ >= input_.size()) {
                    ok_ = false;
                }
            }
            return bytes;
        }
        case 'V': {
            std::uint64_t bytes = sum(path(), 4);
            const char shape = next();
            if (shape == 'U') {
                return bytes;
            }
            if (shape != 'T' && shape != 'S') {
                ok_ = false;
                return bytes;
            }
            while (ok_ && !take('E')) {
                if (shape == 'S') {
                    disambiguator();
                    bytes = sum(bytes, sum(undisambiguated_identifier(), 4));
                }
                bytes = sum(bytes, sum(constant(), 2));
                if (at_ >= input_.size()) {
                    ok_ = false;
                }
            }
            return bytes;
        }
        default:
            ok_ = false;
            return 0;
        }
    }

    std::string_view input_;
    std::size_t at_ = 0;
    bool ok_ = true;
    bool too_deep_ = false;
    std::uint64_t level_ = 0;
    std::uint64_t deepest_ = 0;
    std::unordered_map<std::size_t, std::uint64_t> memo_[3];
};

demangle_cost_t measure_rust(std::string_view name)
{
    return rust_measure_t(name.substr(2)).run();
}

// ------------------------------------------------- Microsoft and D forms

// Short names parse within a small stack; each back-reference can at most
// repeat all that was printed before it, so a name's text is bounded by its
// length doubled per back-reference. Digits are the Microsoft form's
// back-references, 'Q' the D form's.
demangle_cost_t measure_by_references(std::string_view name, char first_reference, char last_reference)
{
    constexpr std::uint64_t longest_name = 1024;
    const std::uint64_t references = static_cast<std::uint64_t>(std::count_if(
        name.begin(), name.end(), [&](char c) { return c >= first_reference && c <= last_reference; }));
    demangle_cost_t cost{name.size() <= longest_name, std::min<std::uint64_t>(name.size(), longest_name + 1), 0};
    cost.bytes = product(product(name.size(), 32), references >= 40 ? saturated_figure : std::uint64_t{1} << references);
    return cost;
}

demangle_cost_t measure_microsoft(std::string_view name)
{
    demangle_cost_t cost = measure_by_references(name, '0', '9');
    if (!cost.bounded) {
        return cost;
    }
    // What the Microsoft parser refuses LLVM gives back unchanged, unprinted.
    llvm::ms_demangle::Demangler parser;
    std::string_view rest = name;
    (void)parser.parse(rest);
    if (parser.Error) {
        cost.bytes = 0;
    }
    return cost;
}

bool starts_with_itanium(std::string_view name)
{
    return name.starts_with("_Z") || name.starts_with("___Z");
}

// The measure of one attempt of llvm::demangle's: the scheme its prefix
// selects.
demangle_cost_t measure_scheme(std::string_view name)
{
    if (starts_with_itanium(name)) {
        return measure_itanium(name);
    }
    if (name.starts_with("_R")) {
        return measure_rust(name);
    }
    if (name.starts_with("_D")) {
        return measure_by_references(name, 'Q', 'Q');
    }
    return {};
}

void combine(demangle_cost_t& total, const demangle_cost_t& attempt)
{
    total.bounded = total.bounded && attempt.bounded;
    total.nesting = std::max(total.nesting, attempt.nesting);
    total.bytes = sum(total.bytes, attempt.bytes);
}

} // namespace

demangle_cost_t measure_demangling(std::string_view name)
{
    // llvm::demangle tries the name (less a leading '.'), then the name less
    // a leading '_', then the Microsoft form; each attempt that may run is
    // measured.
    demangle_cost_t cost;
    combine(cost, measure_scheme(name.starts_with('.') ? name.substr(1) : name));
    if (name.starts_with('_')) {
        combine(cost, measure_scheme(name.substr(1)));
    }
    if (name.starts_with('?') || name.starts_with('.')) {
        combine(cost, measure_microsoft(name));
    }
    if (cost.bytes > max_demangled_name_bytes) {
        cost.bounded = false;
    }
    return cost;
}

name_demangler_t::name_demangler_t(std::uint64_t input_bytes)
    : budget_left_(sum(product(input_bytes, demangled_bytes_per_image_byte), demangled_bytes_floor))
{}

std::string name_demangler_t::demangle(std::string_view name)
{
    const demangle_cost_t cost = measure_demangling(name);
    if (!cost.bounded || cost.bytes > budget_left_) {
        ++left_mangled_;
        return std::string(name);
    }
    budget_left_ -= cost.bytes;
    return llvm::demangle(name);
}

void name_demangler_t::report(warning_tracker_t& warnings, const std::filesystem::path& image_path) const
{
    if (left_mangled_ == 0) {
        return;
    }
    warnings.add_warning(image_processing_title,
                         string_printf("%llu names left mangled in %s", static_cast<unsigned long long>(left_mangled_),
                                       image_path.string().c_str()),
                         warning_severity_t::medium, warning_category_t::elf_dwarf);
}

} // namespace vantor::elfdwarf::detail
