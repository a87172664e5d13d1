/*
 * Turns one recorded backtrace, ordered from leaf to root, into the form a report shows, and picks
 * the frame that counts as its leaf. A single pass copies the frames, replacing or expanding
 * inlined functions, while it gathers leaf candidates and feeds the thread root classifier. The
 * cut at the thread's root comes after the pass, since it needs the classifier's final state, and
 * the leaf is checked last because the cut can remove it.
 */
#include "analysis/report/backtrace_filter.hpp"

#include "analysis/report/backtrace_report_contents.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

using profile::backtrace_frame_t;
using profile::global_symbol_uid_t;

// Serves a single call of run(), which moves the result out. It holds views and references to its
// inputs, so these must outlive it.
class backtrace_filter_t {
public:
    backtrace_filter_t(std::span<const backtrace_frame_t> original,
                       const profile_metadata_t::symbol_definition_map_t& symbols, std::string_view executable_name,
                       bool main_thread, const load_options_t& options)
        : original_(original), symbols_(symbols), executable_name_(executable_name), main_thread_(main_thread),
          options_(options)
    {}

    backtrace_filter_result_t run()
    {
        // The frame that ends the scan has already been copied, so a frame named main stays in the
        // result while the frames beyond it are left out.
        for (std::size_t j = 0; j < original_.size(); ++j) {
            if (scan_frame(j)) {
                break;
            }
        }
        // An unresolved frame still set here was met before the named one and wins over it. A
        // kernel frame is used only when neither exists: with a kernel frame at 0 and a named user
        // frame at 1, the leaf is 1.
        if (first_unresolved_frame_) {
            leaf_ = first_unresolved_frame_;
        } else if (!leaf_found_) {
            leaf_ = first_kernel_frame_;
        }
        cut_at_root();
        check_leaf();
        return std::move(result_);
    }

private:
    const symbol_definition_t* definition(global_symbol_uid_t uid) const
    {
        return find_symbol_definition(symbols_, uid);
    }

    // The leaf made at kept index i: the function is the last entry made
    // from the same frame.
    leaf_properties_t entry(std::size_t i, std::size_t last) const
    {
        const auto& modified = result_.modified_backtrace;
        const std::size_t j = result_.modified_to_original[i];
        return {original_[j].uid,   i,
                modified[i].uid,    definition(modified[i].uid),
                modified[last].uid, definition(modified[last].uid),
                modified[last].pos};
    }

    void clear_candidates()
    {
        first_unresolved_frame_.reset();
        first_kernel_frame_.reset();
    }

    // True when the frame is the thread's root: the scan ends there.
    bool scan_frame(std::size_t j)
    {
        auto& modified = result_.modified_backtrace;
        const backtrace_frame_t& frame = original_[j];
        const symbol_definition_t* d = definition(frame.uid);
        const std::size_t idx = modified.size();
        const bool inlined = d != nullptr && d->outer_uid != global_symbol_uid_t::unknown && d->outer_uid != frame.uid;
        if (inlined && options_.expand_inlined) {
            modified.push_back(frame);
            modified.push_back({d->outer_uid, frame.pos, frame.kernel_address});
        } else if (inlined) {
            modified.push_back({d->outer_uid, frame.pos, frame.kernel_address});
        } else {
            modified.push_back(frame);
        }
        // Gives the one or two new entries the index of their source frame. If frame 2 is expanded
        // into entries 2 and 3, both map to 2.
        result_.modified_to_original.resize(modified.size(), j);
        const std::size_t last = modified.size() - 1;
        const symbol_definition_t* s = idx == last && !inlined ? d : definition(modified[idx].uid);
        const symbol_definition_t* f = last == idx ? s : definition(modified[last].uid);
        // An unknown uid has no definition: the frame stays in the list but reaches neither the
        // leaf search nor the classifier.
        if (s == nullptr) {
            return false;
        }
        VANTOR_ASSERT_MSG(f != nullptr, "disasm_symbol != nullptr");
        if (!leaf_found_) {
            search_leaf(idx, last, *s);
        }
        if (!options_.filter_thread_roots) {
            return false;
        }
        // For an expanded pair the outer function is classified at its own index, idx + 1, and the
        // flag lets the classifier step back to the inlined entry.
        return f == s ? classifier_.classify(executable_name_, idx, *s, main_thread_, false)
                      : classifier_.classify(executable_name_, idx + 1, *f, main_thread_, true);
    }

    // One step of the leaf search, until a leaf is found.
    void search_leaf(std::size_t idx, std::size_t last, const symbol_definition_t& s)
    {
        const auto& frame = result_.modified_backtrace[idx];
        if (options_.skip_kernel_leaf_frames && frame.kernel_address) {
            clear_candidates();
            return;
        }
        if (!options_.filter_thread_roots) {
            if (!s.symbol_name.empty()) {
                leaf_ = entry(idx, last);
                leaf_found_ = true;
            } else {
                clear_candidates();
            }
            return;
        }
        if (s.kernel) {
            if (!first_kernel_frame_) {
                first_kernel_frame_ = entry(idx, last);
            }
            // An unresolved candidate survives only if no kernel frame follows it before the leaf
            // is found.
            first_unresolved_frame_.reset();
        } else if (s.symbol != nullptr && !s.symbol_name.empty()) {
            leaf_ = entry(idx, last);
            leaf_found_ = true;
        } else if (frame.kernel_address) {
            clear_candidates();
        } else if (!first_unresolved_frame_) {
            first_unresolved_frame_ = entry(idx, last);
        }
    }

    // Gives the number of entries to keep. The value n keeps them all: the scan stopped at a named
    // root, root filtering is off, or the recorded images fit none of the patterns below.
    std::size_t root_index() const
    {
        const std::size_t n = result_.modified_backtrace.size();
        const auto& c = classifier_;
        if (c.root_found || !options_.filter_thread_roots) {
            return n;
        }
        if (!main_thread_) {
            // Drops the thread library frame and everything after it. Index 0 is refused because
            // the cut would leave nothing.
            return c.thread_library_frame && *c.thread_library_frame != 0 ? *c.thread_library_frame : n;
        }
        if (!c.last_executable_frame) {
            return n;
        }
        const std::size_t e1 = *c.last_executable_frame;
        if (!c.previous_executable_frame) {
            return c.c_library_frame && e1 < *c.c_library_frame ? e1 + 1 : n;
        }
        const std::size_t e0 = *c.previous_executable_frame;
        if (c.c_library_frame && e0 < *c.c_library_frame) {
            // Executable at 3, C library at 4 and executable at 5 give 4, so entry 3 becomes the
            // last. With the executable at 3 and 4 and the C library at 5, the result is 5.
            return *c.c_library_frame < e1 ? e0 + 1 : e1 + 1;
        }
        return n;
    }

    void cut_at_root()
    {
        auto& modified = result_.modified_backtrace;
        std::size_t r = root_index();
        // Unknown frames at the root end go as well, even with root filtering off.
        while (r > 0 && modified[r - 1].uid == global_symbol_uid_t::unknown) {
            --r;
        }
        VANTOR_ASSERT_MSG(r <= modified.size(), "root_index <= result.modified_backtrace.size()");
        // modified_to_original is not shortened, so from here on it can be longer than the
        // backtrace.
        modified.resize(r);
    }

    void check_leaf()
    {
        const auto& modified = result_.modified_backtrace;
        if (leaf_ && leaf_->index < modified.size()) {
            result_.leaf_properties = leaf_;
            return;
        }
        if (modified.empty()) {
            return;
        }
        const auto& to_original = result_.modified_to_original;
        const std::size_t m = modified.size() - 1;
        VANTOR_ASSERT_MSG(m < to_original.size(), "last_modified_index < modified_to_original.size()");
        const std::size_t o = to_original[m];
        VANTOR_ASSERT_MSG(o < original_.size(), "last_original_index < original_backtrace.size()");
        // Falls back to the last kept entry. If that is the outer half of an expanded pair, the
        // inlined half before it is the leaf: with entries 2 and 3 from one frame and 3 the last,
        // i is 2.
        const std::size_t i = m > 0 && to_original[m - 1] == o ? m - 1 : m;
        leaf_properties_t leaf{original_[o].uid, i,       modified[i].uid, definition(modified[i].uid),
                               modified[i].uid,  nullptr, modified[i].pos};
        leaf.function_symbol = leaf.leaf_symbol;
        const symbol_definition_t* d = leaf.leaf_symbol;
        if (d != nullptr && d->outer_uid != global_symbol_uid_t::unknown && d->outer_uid != leaf.leaf_uid) {
            // When no entry follows the leaf, it is compared with itself and stays its own
            // function.
            const auto& e = i + 1 < modified.size() ? modified[i + 1] : modified[i];
            leaf.pos = e.pos;
            if (e.uid != leaf.leaf_uid) {
                leaf.function_uid = e.uid;
                leaf.function_symbol = definition(e.uid);
            }
        }
        result_.leaf_properties = leaf;
        VANTOR_ASSERT_MSG(result_.leaf_properties.has_value(), "filter_result.leaf_properties.has_value()");
    }

    std::span<const backtrace_frame_t> original_;
    const profile_metadata_t::symbol_definition_map_t& symbols_;
    std::string_view executable_name_;
    bool main_thread_;
    const load_options_t& options_;

    backtrace_filter_result_t result_;
    bool leaf_found_ = false;
    std::optional<leaf_properties_t> leaf_;
    std::optional<leaf_properties_t> first_unresolved_frame_;
    std::optional<leaf_properties_t> first_kernel_frame_;
    thread_root_classifier_t classifier_;
};

} // namespace

backtrace_filter_result_t filter_backtrace(std::span<const profile::backtrace_frame_t> original_backtrace,
                                           const profile_metadata_t::symbol_definition_map_t& symbols,
                                           std::string_view executable_name, bool main_thread,
                                           const load_options_t& options)
{
    return backtrace_filter_t(original_backtrace, symbols, executable_name, main_thread, options).run();
}

} // namespace vantor::analysis::report
