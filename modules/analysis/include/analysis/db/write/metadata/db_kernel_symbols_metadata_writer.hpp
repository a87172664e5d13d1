#pragma once

// kernel-symbols.xml: the kernel's text symbols per VM, so that reports can
// name kernel addresses without the capture. Root `kallsyms` (version 1); one
// `vm` element per add_module call, holding one `symbol` per text or weak
// symbol.

#include <span>

#include "analysis/db/write/metadata/metadata_document_writer.hpp"
#include "analysis/kallsyms_entry.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::db::write {

class kernel_symbols_metadata_writer_t final : public metadata_document_writer_t {
public:
    kernel_symbols_metadata_writer_t();

    // Appends the VM's element with the symbols of type T, t, W or w in list
    // order (the others are left out): `module` unless empty, `name`, `type`
    // and `address`.
    void add_module(vm_uid_t vm, std::span<const ds::lnx::kallsyms_entry_t> symbols);
};

} // namespace vantor::analysis::db::write
