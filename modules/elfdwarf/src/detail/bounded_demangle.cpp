// Names are measured before LLVM prints them. The Itanium form is parsed by
// LLVM's own parser with every recursive production counted, and the tree
// it builds is measured as its nodes are made; the Rust form is walked by a
// reader of its grammar that follows each back-reference once, and a name
// it cannot read to its end as LLVM reads it is not measured at all; the
// Microsoft and D forms, which no compiler of the images we read emits, are
// held to short names with few back-references. An Itanium tree that passes
// is printed by LLVM's own printer, as llvm::demangle would print the same
// parse, so a name is parsed once; any other name that passes is handed to
// llvm::demangle unchanged.

#include "elfdwarf/detail/bounded_demangle.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// For the little steps taken for every production parsed and every node
// made, which the compiler would otherwise call out of line from each of the
// parser's many functions.
#define VANTOR_INLINE [[gnu::always_inline]] inline

constexpr std::uint64_t saturated_figure = std::numeric_limits<std::uint64_t>::max() / 4;

inline std::uint64_t sum(std::uint64_t a, std::uint64_t b)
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

} // namespace

// ---------------------------------------------------------------- Itanium

// Named rather than anonymous: an image's demangler keeps a parser and its
// pool from one name to the next.
namespace itanium_names {

// Vendor types with arguments ("u<name>I<type>E") are the one production
// LLVM's parser nests into without passing through the derived parser. The
// end of the opening of one ("u<name>I") at `at`, read as the parser reads
// it (its length wrapping as the parser's does), or null.
const char* vendor_opening_end(const char* at, const char* end)
{
    const auto is_digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    if (at == end || *at != 'u' || ++at == end || !is_digit(*at)) {
        return nullptr;
    }
    std::size_t length = 0;
    while (at != end && is_digit(*at)) {
        length = length * 10 + static_cast<std::size_t>(*at++ - '0');
    }
    if (length == 0 || static_cast<std::size_t>(end - at) < length) {
        return nullptr;
    }
    at += length;
    return at != end && *at == 'I' ? at + 1 : nullptr;
}

// The levels of a chain of vendor types, each opening right after the one
// before, to be counted before the chain is parsed.
std::uint64_t vendor_chain_levels(const char* at, const char* end)
{
    std::uint64_t levels = 0;
    for (const char* next = nullptr; (next = vendor_opening_end(at, end)) != nullptr; at = next) {
        ++levels;
    }
    return levels;
}

// A template parameter's declaration nests into the next ("Tp" a pack of
// them, "Tt" a template's) and into a chain of vendor types ("Tn" a type)
// without passing through the derived parser. Each such level needs its
// own opening in the name, so their count bounds that nesting.
std::uint64_t declaration_openings(std::string_view name)
{
    std::uint64_t openings = 0;
    for (std::size_t at = name.find('T'); at != std::string_view::npos && at + 1 < name.size();
         at = name.find('T', at + 1)) {
        openings += name[at + 1] == 'p' || name[at + 1] == 't' ? 1 : 0;
    }
    for (std::size_t at = name.find('u'); at != std::string_view::npos; at = name.find('u', at + 1)) {
        openings += vendor_opening_end(name.data() + at, name.data() + name.size()) != nullptr ? 1 : 0;
    }
    return openings;
}

// The fixed text a node prints around its children and strings, at most:
// the longest are the expanded standard substitutions and a function's
// qualifiers, noexcept or throw clause and attributes.
VANTOR_INLINE std::uint64_t fixed_text(itanium::Node::Kind kind)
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

// Nodes that print their children once per element of a pack.
VANTOR_INLINE bool repeats_per_pack_element(itanium::Node::Kind kind)
{
    using enum itanium::Node::Kind;
    return kind == KParameterPackExpansion || kind == KSizeofParamPackExpr || kind == KFoldExpr;
}

struct node_figures_t {
    std::uint64_t nesting = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pack_elements = 0; // of the longest pack among the node and those it prints
};

// What printing a node takes: its fixed text and strings, plus its
// children, those of a pack expansion once per element of the longest pack
// it prints (the pack it meets first, whose elements it repeats, is one of
// them). A pack prints one element each time it is printed, inside an
// expansion or not: its largest. A node shared by several parents
// (substitutions) is measured once and counted in each.
class figures_sum_t {
public:
    VANTOR_INLINE explicit figures_sum_t(itanium::Node::Kind kind)
        : own_(fixed_text(kind)), repeats_(repeats_per_pack_element(kind)),
          one_child_(kind == itanium::Node::KParameterPack)
    {}

    VANTOR_INLINE void add_string(std::size_t bytes) { own_ = sum(own_, bytes); }
    // A reference to a reference prints what the one it refers to prints,
    // the chain collapsed to one '&' or "&&" at most as long as that one's.
    VANTOR_INLINE void collapse_into_child()
    {
        own_ = 0;
        collapses_ = true;
    }
    VANTOR_INLINE void add_pack(std::uint64_t elements) { pack_elements_ = std::max(pack_elements_, elements); }
    // Figures are at most saturated_figure, so these sums cannot wrap.
    VANTOR_INLINE void add_child(const node_figures_t& child)
    {
        nesting_ = std::max(nesting_, child.nesting + 1);
        if (collapses_) {
            children_bytes_ = child.bytes;
        } else {
            children_bytes_ = one_child_ ? std::max(children_bytes_, child.bytes + 4)
                                         : std::min(saturated_figure, children_bytes_ + child.bytes + 4);
        }
        pack_elements_ = std::max(pack_elements_, child.pack_elements);
    }

    [[nodiscard]] VANTOR_INLINE node_figures_t result() const
    {
        const std::uint64_t children =
            repeats_ ? product(children_bytes_, std::max<std::uint64_t>(pack_elements_, 1)) : children_bytes_;
        return {nesting_, collapses_ ? children : sum(sum(own_, 2), children), pack_elements_};
    }

private:
    std::uint64_t own_;
    bool repeats_;
    bool one_child_;
    bool collapses_ = false;
    std::uint64_t nesting_ = 1;
    std::uint64_t children_bytes_ = 0;
    std::uint64_t pack_elements_ = 0;
};

// Adds a node's own text, strings and pack to its total, and hands each
// node it prints (but no null one) to on_child.
template <class concrete_t, class on_child_t>
VANTOR_INLINE void add_own_parts(figures_sum_t& total, const concrete_t& node, on_child_t&& on_child)
{
    const auto child = [&](const itanium::Node* part) {
        if (part != nullptr) {
            on_child(part);
        }
    };
    if constexpr (std::is_same_v<concrete_t, itanium::ForwardTemplateReference>) {
        child(node.Ref);
    } else {
        if constexpr (std::is_same_v<concrete_t, itanium::ReferenceType>) {
            // Only a reference made directly of one: what a forward
            // reference or a pack element resolves to is known when printed.
            node.match([&](const itanium::Node* pointee, itanium::ReferenceKind) {
                if (pointee != nullptr && pointee->getKind() == itanium::Node::KReferenceType) {
                    total.collapse_into_child();
                }
            });
        }
        if constexpr (std::is_same_v<concrete_t, itanium::ParameterPack>) {
            node.match([&](itanium::NodeArray elements) { total.add_pack(elements.size()); });
        }
        node.match([&](const auto&... values) {
            const auto take = [&](const auto& value) {
                using value_t = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_convertible_v<value_t, const itanium::Node*>) {
                    child(static_cast<const itanium::Node*>(value));
                } else if constexpr (std::is_same_v<value_t, itanium::NodeArray>) {
                    for (const itanium::Node* element : value) {
                        child(element);
                    }
                } else if constexpr (std::is_same_v<value_t, std::string_view>) {
                    total.add_string(value.size());
                }
            };
            (take(values), ...);
        });
    }
}

// Every node carries a mark ahead of it: what printing it takes, measured
// when it is made. A nesting or pack past 32 bits is kept as the largest
// 32-bit figure, still far past every limit.
struct alignas(std::max_align_t) node_mark_t {
    static constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();

    std::uint64_t bytes = 0;
    std::uint32_t nesting = 0;
    std::uint32_t pack_elements = 0;

    VANTOR_INLINE static std::uint32_t narrow(std::uint64_t value)
    {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, most));
    }

    VANTOR_INLINE void set(const node_figures_t& figures)
    {
        bytes = figures.bytes;
        nesting = narrow(figures.nesting);
        pack_elements = narrow(figures.pack_elements);
    }
    [[nodiscard]] VANTOR_INLINE node_figures_t figures() const { return {nesting, bytes, pack_elements}; }
};

VANTOR_INLINE const node_mark_t& mark_of(const itanium::Node* node)
{
    return *reinterpret_cast<const node_mark_t*>(reinterpret_cast<const char*>(node) - sizeof(node_mark_t));
}

// Bump allocation for the parses of one image's names: each parse starts
// over in the blocks the last ones left, so a name costs no allocation but
// what outgrows them. Nodes are trivially dropped with it.
class node_pool_t {
public:
    // Set when the parse made a forward template reference, whose target is
    // set after the nodes above it are made and measured.
    bool needs_walk = false;

    void reset()
    {
        // Real names take a few kilobytes: what a name took past the first
        // block is given back rather than held for the rest of the image.
        if (blocks_.size() > 1 || (!blocks_.empty() && blocks_.front().size > block_bytes)) [[unlikely]] {
            blocks_.resize(blocks_.front().size > block_bytes ? 0 : 1);
        }
        next_ = blocks_.empty() ? nullptr : reinterpret_cast<char*>(blocks_.front().bytes.get());
        free_ = blocks_.empty() ? 0 : blocks_.front().size;
        needs_walk = false;
    }

    void* allocate(std::size_t size)
    {
        size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (size > free_) [[unlikely]] {
            add_block(size);
        }
        void* at = next_;
        next_ += size;
        free_ -= size;
        return at;
    }

private:
    static constexpr std::size_t block_bytes = 32 * 1024;

    struct block_t {
        std::unique_ptr<std::max_align_t[]> bytes;
        std::size_t size;
    };

    void add_block(std::size_t size)
    {
        const std::size_t bytes = std::max(size, block_bytes);
        blocks_.push_back({std::make_unique_for_overwrite<std::max_align_t[]>(
                               (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)),
                           bytes});
        next_ = reinterpret_cast<char*>(blocks_.back().bytes.get());
        free_ = bytes;
    }

    std::vector<block_t> blocks_;
    char* next_ = nullptr;
    std::size_t free_ = 0;
};

// The allocator LLVM's parser makes its nodes with, drawing on a pool that
// outlives the parser. A node is made after its children, so its figures
// follow from theirs at once: the tree is measured as it is built.
class node_arena_t {
public:
    node_pool_t* pool = nullptr;

    void reset() { pool->reset(); }

    template <class T, class... Args>
    itanium::Node* makeNode(Args&&... args)
    {
        static_assert(alignof(T) <= alignof(node_mark_t));
        char* at = static_cast<char*>(pool->allocate(sizeof(node_mark_t) + sizeof(T)));
        node_mark_t* mark = new (at) node_mark_t{};
        T* node = new (at + sizeof(node_mark_t)) T(std::forward<Args>(args)...);
        if constexpr (std::is_same_v<T, itanium::ForwardTemplateReference>) {
            pool->needs_walk = true;
        } else {
            figures_sum_t total(node->getKind());
            add_own_parts(total, *node, [&](const itanium::Node* child) { total.add_child(mark_of(child).figures()); });
            mark->set(total.result());
        }
        return node;
    }

    void* allocateNodeArray(std::size_t count) { return pool->allocate(sizeof(itanium::Node*) * count); }
};

// LLVM's parser reaches every recursive production through the derived
// parser, so counting here bounds its stack. A production past the limit
// fails the parse, which then unwinds at once.
class counting_parser_t : public itanium::AbstractManglingParser<counting_parser_t, node_arena_t> {
    using base_t = itanium::AbstractManglingParser<counting_parser_t, node_arena_t>;

    // Only a level deeper than any before can be past the limit: once one
    // is, the parse has failed.
    class level_t {
    public:
        VANTOR_INLINE explicit level_t(counting_parser_t& parser) : parser_(parser)
        {
            if (++parser_.level_ > parser_.deepest) [[unlikely]] {
                parser_.deepest = parser_.level_;
                too_deep_ = parser_.deepest > max_demangle_nesting;
            }
        }
        VANTOR_INLINE ~level_t() { --parser_.level_; }
        level_t(const level_t&) = delete;
        level_t& operator=(const level_t&) = delete;
        [[nodiscard]] bool too_deep() const { return too_deep_; }

    private:
        counting_parser_t& parser_;
        bool too_deep_ = false;
    };

public:
    explicit counting_parser_t(node_pool_t& pool) : base_t(nullptr, nullptr) { ASTAllocator.pool = &pool; }

    // Ready for a name as a parser made for it would be: what the base's
    // reset leaves (the outer template parameters, forward references and
    // constraint state a failed parse may leave behind) is cleared too.
    void start(std::string_view name)
    {
        name_ = name;
        declaration_levels_.reset();
        reset(name.data(), name.data() + name.size());
        OuterTemplateParams.clear();
        ForwardTemplateRefs.clear();
        InConstraintExpr = false;
        in_declaration_ = false;
        deepest = 0;
        level_ = 0;
    }

    std::uint64_t deepest = 0;

#define VANTOR_COUNTED(call)                                                                                         \
    level_t level(*this);                                                                                            \
    if (level.too_deep()) {                                                                                          \
        First = Last;                                                                                                \
        return nullptr;                                                                                              \
    }                                                                                                                \
    return call

    VANTOR_INLINE itanium::Node* parseType()
    {
        VANTOR_COUNTED(look() == 'u' ? in_vendor_chain(First, [&] { return base_t::parseType(); })
                                     : base_t::parseType());
    }
    VANTOR_INLINE itanium::Node* parseQualifiedType() { VANTOR_COUNTED(base_t::parseQualifiedType()); }
    VANTOR_INLINE itanium::Node* parseExpr() { VANTOR_COUNTED(base_t::parseExpr()); }
    VANTOR_INLINE itanium::Node* parseBracedExpr() { VANTOR_COUNTED(base_t::parseBracedExpr()); }
    VANTOR_INLINE itanium::Node* parseEncoding(bool parse_params = true)
    {
        VANTOR_COUNTED(base_t::parseEncoding(parse_params));
    }
    VANTOR_INLINE itanium::Node* parseName(NameState* state = nullptr) { VANTOR_COUNTED(base_t::parseName(state)); }
    VANTOR_INLINE itanium::Node* parseNestedName(NameState* state) { VANTOR_COUNTED(base_t::parseNestedName(state)); }
    VANTOR_INLINE itanium::Node* parseLocalName(NameState* state) { VANTOR_COUNTED(base_t::parseLocalName(state)); }
    VANTOR_INLINE itanium::Node* parseTemplateArg() { VANTOR_COUNTED(base_t::parseTemplateArg()); }
    VANTOR_INLINE itanium::Node* parseTemplateArgs(bool tag_templates = false)
    {
        VANTOR_COUNTED(base_t::parseTemplateArgs(tag_templates));
    }
    VANTOR_INLINE itanium::Node* parseTemplateParamDecl(TemplateParamList* params)
    {
        VANTOR_COUNTED(in_declaration_ ? base_t::parseTemplateParamDecl(params) : in_declaration(params));
    }
    VANTOR_INLINE itanium::Node* parseConstraintExpr() { VANTOR_COUNTED(base_t::parseConstraintExpr()); }
    VANTOR_INLINE itanium::Node* parseUnresolvedName(bool global)
    {
        VANTOR_COUNTED(base_t::parseUnresolvedName(global));
    }
    VANTOR_INLINE itanium::Node* parseUnresolvedType() { VANTOR_COUNTED(base_t::parseUnresolvedType()); }
    VANTOR_INLINE itanium::Node* parseSpecialName() { VANTOR_COUNTED(base_t::parseSpecialName()); }
    VANTOR_INLINE itanium::Node* parseFunctionType() { VANTOR_COUNTED(base_t::parseFunctionType()); }
    VANTOR_INLINE itanium::Node* parseExprPrimary() { VANTOR_COUNTED(base_t::parseExprPrimary()); }
    VANTOR_INLINE itanium::Node* parseUnqualifiedName(NameState* state, itanium::Node* scope,
                                                      itanium::ModuleName* module)
    {
        VANTOR_COUNTED(base_t::parseUnqualifiedName(state, scope, module));
    }
#undef VANTOR_COUNTED

private:
    // What is parsed inside a chain of vendor types is counted below the
    // chain's levels; a chain past the limit is not parsed.
    template <class parse_t>
    itanium::Node* in_vendor_chain(const char* at, parse_t&& parse)
    {
        return in_levels(vendor_chain_levels(at, Last), parse);
    }

    // What is parsed inside the outermost template parameter declaration is
    // counted below as many levels as the name has openings that nest
    // there; those are counted once a name has a declaration at all, which
    // few real names have.
    itanium::Node* in_declaration(TemplateParamList* params)
    {
        if (!declaration_levels_) {
            declaration_levels_ = declaration_openings(name_);
        }
        in_declaration_ = true;
        itanium::Node* node = in_levels(*declaration_levels_, [&] { return base_t::parseTemplateParamDecl(params); });
        in_declaration_ = false;
        return node;
    }

    template <class parse_t>
    itanium::Node* in_levels(std::uint64_t levels, parse_t&& parse)
    {
        level_ += levels;
        deepest = std::max(deepest, level_);
        itanium::Node* node = nullptr;
        if (level_ <= max_demangle_nesting) {
            node = parse();
        } else {
            First = Last;
        }
        level_ -= levels;
        return node;
    }

    std::string_view name_;
    std::optional<std::uint64_t> declaration_levels_;
    bool in_declaration_ = false;
    std::uint64_t level_ = 0;
};

} // namespace itanium_names

// What one image's names leave for the next: the parser and its blocks and
// the printed text's buffer are reused, not freed, so a real name costs no
// allocation but its result.
class demangle_workspace_t {
public:
    demangle_workspace_t() = default;
    demangle_workspace_t(const demangle_workspace_t&) = delete;
    demangle_workspace_t& operator=(const demangle_workspace_t&) = delete;
    ~demangle_workspace_t() { std::free(text_); }

    // The last Itanium name's parse, whose tree is printed after it is
    // measured.
    itanium_names::node_pool_t pool;
    itanium_names::counting_parser_t parser{pool};

    // Good until the next tree is printed.
    std::string_view print_tree(const itanium::Node* root);

private:
    char* text_ = nullptr;
    std::size_t text_capacity_ = 0;
};

// What llvm::demangle gives for a name whose parse is this tree, less the
// prefix it keeps: the tree printed.
std::string_view demangle_workspace_t::print_tree(const itanium::Node* root)
{
    itanium::OutputBuffer out(text_, text_capacity_);
    root->print(out);
    text_ = out.getBuffer();
    text_capacity_ = out.getBufferCapacity();
    const std::string_view printed(text_, out.getCurrentPosition());
    // LLVM hands its text over as a C string, which ends at a NUL.
    return printed.substr(0, printed.find('\0'));
}

namespace itanium_names {

// A tree with a forward template reference, whose target was set after the
// nodes above it were made, is measured again by a walk of its own: each
// node once, without recursion; a cycle (possible through such references)
// is refused.
std::optional<node_figures_t> measure_tree(const itanium::Node* root)
{
    struct entry_t {
        bool done = false;
        node_figures_t figures;
    };
    struct frame_t {
        const itanium::Node* node;
        figures_sum_t total;
        std::vector<const itanium::Node*> children;
        std::size_t next = 0;
    };
    std::unordered_map<const itanium::Node*, entry_t> state;
    std::vector<frame_t> stack;
    const auto enter = [&](const itanium::Node* node) -> bool {
        const auto [it, inserted] = state.try_emplace(node, entry_t{});
        if (!inserted) {
            return it->second.done; // still on the path: a cycle
        }
        frame_t frame{node, figures_sum_t(node->getKind()), {}, 0};
        node->visit([&](const auto* concrete) {
            add_own_parts(frame.total, *concrete, [&](const itanium::Node* child) { frame.children.push_back(child); });
        });
        stack.push_back(std::move(frame));
        return true;
    };
    if (root == nullptr || !enter(root)) {
        return std::nullopt;
    }
    while (!stack.empty()) {
        frame_t& frame = stack.back();
        if (frame.next < frame.children.size()) {
            const itanium::Node* child = frame.children[frame.next++];
            if (!enter(child)) {
                return std::nullopt;
            }
            continue;
        }
        for (const itanium::Node* child : frame.children) {
            frame.total.add_child(state.at(child).figures);
        }
        entry_t& entry = state.at(frame.node);
        entry.done = true;
        entry.figures = frame.total.result();
        stack.pop_back();
    }
    return state.at(root).figures;
}

} // namespace itanium_names

namespace {

using itanium_names::mark_of;
using itanium_names::node_figures_t;

// The parse is left in the workspace; a tree within every limit is given
// for printing.
demangle_cost_t measure_itanium(std::string_view name, demangle_workspace_t& workspace,
                                const itanium::Node*& printable)
{
    demangle_cost_t cost;
    itanium_names::counting_parser_t& parser = workspace.parser;
    parser.start(name);
    const itanium::Node* root = parser.parse();
    cost.nesting = parser.deepest;
    if (parser.deepest > max_demangle_nesting) {
        cost.bounded = false;
        return cost;
    }
    if (root == nullptr) {
        return cost; // LLVM gives the name back unchanged
    }
    const std::optional<node_figures_t> figures =
        workspace.pool.needs_walk ? itanium_names::measure_tree(root) : std::optional(mark_of(root).figures());
    if (!figures) {
        cost.bounded = false;
        return cost;
    }
    cost.nesting = std::max(cost.nesting, figures->nesting);
    cost.bytes = figures->bytes;
    cost.bounded = cost.nesting <= max_demangle_nesting;
    if (cost.bounded) {
        printable = root;
    }
    return cost;
}

// ------------------------------------------------------------------- Rust

// A reader of the Rust symbol grammar that adds up, for each production, at
// least what LLVM prints for it. A back-reference is measured once per
// position and kind. Only a name it reads to the end, as LLVM does, is
// bounded: what it cannot follow LLVM may still print, so a name it stops in
// stays mangled whatever was measured before.
class rust_measure_t {
public:
    explicit rust_measure_t(std::string_view whole) : whole_(whole) {}

    demangle_cost_t run()
    {
        // LLVM reads the symbol up to its first '.' and prints the rest as a
        // suffix, in parentheses.
        const std::size_t dot = whole_.find('.');
        input_ = whole_.substr(0, dot);
        if (peek_digit()) {
            (void)decimal();
        }
        std::uint64_t bytes = path();
        if (ok_ && at_ < input_.size()) {
            // The instantiating crate, read and not printed.
            printing_ = false;
            (void)path();
        }
        if (dot != std::string_view::npos) {
            bytes = sum(bytes, sum(whole_.size() - dot, 3));
        }
        const bool read_whole = ok_ && at_ == input_.size();
        return {read_whole && deepest_ <= max_demangle_nesting && !too_deep_, deepest_, bytes};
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
    // at most four bytes. LLVM inserts each code point into the text decoded
    // so far, which moves the square of the identifier's length: a printed
    // identifier past max_punycode_identifier_bytes is not followed.
    std::uint64_t undisambiguated_identifier()
    {
        const bool punycode = take('u');
        const std::uint64_t length = decimal();
        (void)take('_');
        if (!ok_ || length > input_.size() - at_ || (punycode && printing_ && length > max_punycode_identifier_bytes)) {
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

    // LLVM follows a target anywhere before the end of the number, the
    // reference's own 'B' and digits included; one on the path being read
    // loops until the nesting limit stops it. What is not printed LLVM reads
    // without following its references.
    std::uint64_t backref(kind_t kind)
    {
        const std::uint64_t target = base62();
        if (!ok_ || target >= at_) {
            ok_ = false;
            return 0;
        }
        if (!printing_) {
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

    // An impl's own path, which LLVM reads without printing.
    void impl_path()
    {
        disambiguator();
        const bool printing = printing_;
        printing_ = false;
        (void)path();
        printing_ = printing;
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
            impl_path();
            return sum(type(), 4);
        case 'X': {
            impl_path();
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

    std::string_view whole_;
    std::string_view input_;
    std::size_t at_ = 0;
    bool ok_ = true;
    bool printing_ = true;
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
    // The parser itself copies the text of the names it remembers.
    if (!cost.bounded || cost.bytes > max_demangled_name_bytes) {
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

// What measuring an attempt of llvm::demangle's tells of its outcome: the
// tree it would print, that it fails, or neither (the Rust and D forms,
// whose outcome only LLVM's demangler gives).
struct attempt_t {
    const itanium::Node* tree = nullptr;
    bool fails = false;
};

// The measure of one attempt: the scheme its prefix selects. An Itanium
// name that parses leaves its tree to print.
demangle_cost_t measure_scheme(std::string_view name, demangle_workspace_t& workspace, attempt_t& attempt)
{
    if (starts_with_itanium(name)) {
        const demangle_cost_t cost = measure_itanium(name, workspace, attempt.tree);
        attempt.fails = cost.bounded && attempt.tree == nullptr;
        return cost;
    }
    if (name.starts_with("_R")) {
        return measure_rust(name);
    }
    if (name.starts_with("_D")) {
        return measure_by_references(name, 'Q', 'Q');
    }
    attempt.fails = true;
    return {};
}

void combine(demangle_cost_t& total, const demangle_cost_t& attempt)
{
    total.bounded = total.bounded && attempt.bounded;
    total.nesting = std::max(total.nesting, attempt.nesting);
    total.bytes = sum(total.bytes, attempt.bytes);
}

// llvm::demangle's answer where the measuring already knows it: the
// printing of an Itanium parse's tree with the prefix it keeps, or the name
// unchanged when every attempt fails.
struct printable_t {
    const itanium::Node* tree = nullptr;
    std::string_view prefix;
    bool unchanged = false;
};

bool selects_a_scheme(std::string_view attempt)
{
    return starts_with_itanium(attempt) || attempt.starts_with("_R") || attempt.starts_with("_D");
}

// Whether any attempt of llvm::demangle's reads the name; any other comes
// back unchanged without being read.
bool names_a_scheme(std::string_view name)
{
    return name.starts_with('?') || name.starts_with('.') || selects_a_scheme(name) ||
           (name.starts_with('_') && selects_a_scheme(name.substr(1)));
}

demangle_cost_t measure(std::string_view name, demangle_workspace_t& workspace, printable_t& printable)
{
    // llvm::demangle tries the name (less a leading '.', which it keeps),
    // then the name less a leading '_', then the Microsoft form; each
    // attempt that may run is measured. At most one of the first two is an
    // Itanium name: when the first is one, the second begins with 'Z' or
    // "__Z", which name no scheme. So the one parse the workspace holds is
    // the one to print.
    demangle_cost_t cost;
    const bool dotted = name.starts_with('.');
    attempt_t first;
    combine(cost, measure_scheme(dotted ? name.substr(1) : name, workspace, first));
    attempt_t second{nullptr, true};
    if (name.starts_with('_') && !starts_with_itanium(name)) {
        combine(cost, measure_scheme(name.substr(1), workspace, second));
    }
    // The Microsoft form needs a '?', or a '.' for a type's name.
    const bool microsoft = name.starts_with('?') || dotted;
    if (microsoft) {
        combine(cost, measure_microsoft(name));
    }
    if (cost.bytes > max_demangled_name_bytes) {
        cost.bounded = false;
    }
    if (first.tree != nullptr) {
        printable = {first.tree, dotted ? std::string_view(".") : std::string_view(), false};
    } else if (first.fails && second.tree != nullptr) {
        printable = {second.tree, {}, false};
    } else if (first.fails && second.fails && !microsoft) {
        printable.unchanged = true;
    }
    return cost;
}

} // namespace

demangle_cost_t measure_demangling(std::string_view name)
{
    demangle_workspace_t workspace;
    printable_t printable;
    return measure(name, workspace, printable);
}

name_demangler_t::name_demangler_t(std::uint64_t input_bytes, demangled_text_floor_t* floor)
    : own_left_(product(input_bytes, demangled_bytes_per_image_byte)), shared_floor_(floor),
      workspace_(std::make_unique<demangle_workspace_t>())
{}

name_demangler_t::~name_demangler_t() = default;
name_demangler_t::name_demangler_t(name_demangler_t&&) noexcept = default;
name_demangler_t& name_demangler_t::operator=(name_demangler_t&&) noexcept = default;

void name_demangler_t::take(std::uint64_t bytes) noexcept
{
    const std::uint64_t own = std::min(bytes, own_left_);
    own_left_ -= own;
    demangled_text_floor_t& shared = floor();
    shared.left -= std::min(bytes - own, shared.left);
}

std::string_view name_demangler_t::keep(std::string_view prefix, std::string_view text)
{
    const std::size_t size = prefix.size() + text.size();
    if (size > text_free_) {
        const std::size_t growth = 2 * std::min(text_blocks_.size(), max_text_block_growths);
        const std::size_t block = std::max<std::size_t>(size, text_block_bytes << growth);
        text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
        text_next_ = text_blocks_.back().get();
        text_free_ = block;
    }
    char* at = text_next_;
    std::copy(prefix.begin(), prefix.end(), at);
    std::copy(text.begin(), text.end(), at + prefix.size());
    text_next_ += size;
    text_free_ -= size;
    bytes_held_ = sum(bytes_held_, size);
    return {at, size};
}

std::string_view name_demangler_t::hold(std::string_view text)
{
    take(text.size());
    return keep({}, text);
}

std::string_view name_demangler_t::recorded_cut(std::string_view text) noexcept
{
    std::size_t size = std::min(text.size(), max_recorded_name_bytes_past_budget);
    // Back to the first byte of a UTF-8 sequence, which is never 10xxxxxx.
    while (size != 0 && size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
        --size;
    }
    return text.substr(0, size);
}

std::string name_demangler_t::recorded_copy(std::string_view text)
{
    if (!would_cut(text)) {
        take(text.size());
        return std::string(text);
    }
    const std::string_view kept = recorded_cut(text);
    take(kept.size());
    ++names_cut_;
    return std::string(kept);
}

std::string_view name_demangler_t::demangle(std::string_view name)
{
    // A name no scheme reads is its own answer, and costs nothing.
    if (!names_a_scheme(name)) {
        return name;
    }
    answer_t answer;
    if (const remembered_t* found = remembered(name)) {
        answer = found->answer();
    } else {
        answer = demangle_once(name);
        remember(name, answer);
    }
    if (answer.left_mangled) {
        ++left_mangled_;
    }
    return answer.text;
}

const name_demangler_t::remembered_t* name_demangler_t::remembered(std::string_view name) const noexcept
{
    const char* const at = name.data();
    const std::size_t size = name.size();
    for (const std::deque<remembered_t>& run : runs_) {
        if (run.back().before(at, size) || !run.front().before(at, size + 1)) {
            continue;
        }
        const auto found = std::partition_point(run.begin(), run.end(),
                                                [&](const remembered_t& entry) { return entry.before(at, size); });
        if (found->name == at && found->size == size) {
            return &*found;
        }
    }
    if (slots_used_ != 0) {
        const remembered_t& slot = slots_[slot_of(at, size)];
        if (slot.name != nullptr) {
            return &slot;
        }
    }
    return nullptr;
}

void name_demangler_t::remember(std::string_view name, const answer_t& answer)
{
    if (name.size() >= (std::size_t{1} << 31)) {
        return;
    }
    remembered_t entry;
    entry.name = name.data();
    entry.text = answer.text.data();
    entry.size = static_cast<std::uint32_t>(name.size());
    entry.text_size = static_cast<std::uint32_t>(answer.text.size());
    entry.left_mangled = answer.left_mangled ? 1 : 0;
    // The run whose last is nearest below the name, so that runs stay apart.
    std::deque<remembered_t>* extended = nullptr;
    for (std::deque<remembered_t>& run : runs_) {
        if (run.back().before(entry.name, entry.size) &&
            (extended == nullptr || extended->back().before(run.back().name, run.back().size))) {
            extended = &run;
        }
    }
    if (extended == nullptr && runs_.size() < max_runs) {
        extended = &runs_.emplace_back();
    }
    if (extended != nullptr) {
        extended->push_back(entry);
        return;
    }
    if (2 * (slots_used_ + 1) > slots_.size()) {
        std::vector<remembered_t> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const remembered_t& slot : old) {
            if (slot.name != nullptr) {
                slots_[slot_of(slot.name, slot.size)] = slot;
            }
        }
    }
    slots_[slot_of(entry.name, entry.size)] = entry;
    ++slots_used_;
}

std::size_t name_demangler_t::slot_of(const char* name, std::size_t size) const noexcept
{
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t key = reinterpret_cast<std::uintptr_t>(name) ^ (static_cast<std::uint64_t>(size) << 40);
    std::size_t slot = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 24) & mask;
    while (slots_[slot].name != nullptr && (slots_[slot].name != name || slots_[slot].size != size)) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

name_demangler_t::answer_t name_demangler_t::demangle_once(std::string_view name)
{
    // Reading a name is linear in its bytes, which are counted as what it
    // prints is: a name past what the budget has left is not read.
    if (name.size() > budget_left()) {
        return {name, true};
    }
    printable_t printable;
    const demangle_cost_t cost = measure(name, *workspace_, printable);
    const std::uint64_t charge = std::max<std::uint64_t>(cost.bytes, name.size());
    if (!cost.bounded || charge > budget_left()) {
        return {name, true};
    }
    take(charge);
    if (printable.unchanged) {
        return {name, false};
    }
    ++names_printed_;
    // The tree just measured is the one LLVM's demangler would parse again
    // and print; printing it here parses each name once.
    if (printable.tree != nullptr) {
        const std::string_view printed = workspace_->print_tree(printable.tree);
        if (printable.prefix.empty() && printed == name) {
            return {name, false};
        }
        return {keep(printable.prefix, printed), false};
    }
    const std::string printed = llvm::demangle(name);
    if (printed == name) {
        return {name, false};
    }
    return {keep({}, printed), false};
}

void name_demangler_t::report(warning_tracker_t& warnings, const std::filesystem::path& image_path) const
{
    if (left_mangled_ != 0) {
        warnings.add_warning(image_processing_title,
                             string_printf("%llu names left mangled in %s",
                                           static_cast<unsigned long long>(left_mangled_), image_path.string().c_str()),
                             warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    if (names_cut_ != 0) {
        warnings.add_warning(image_processing_title,
                             string_printf("%llu function names cut to %zu bytes in %s",
                                           static_cast<unsigned long long>(names_cut_),
                                           max_recorded_name_bytes_past_budget, image_path.string().c_str()),
                             warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
}

} // namespace vantor::elfdwarf::detail

#undef VANTOR_INLINE
