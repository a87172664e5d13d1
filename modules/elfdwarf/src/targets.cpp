/*
 * Registers LLVM's AArch64, ARM and X86 target descriptions and disassemblers once per process;
 * concurrent callers wait in call_once until the first has finished. Looking up a target before
 * this finds none of them.
 */
#include "elfdwarf/targets.hpp"

#include <mutex>

#include <llvm/Support/TargetSelect.h>

namespace vantor::elfdwarf {

void initialize_targets()
{
    static std::once_flag once;
    std::call_once(once, [] {
        LLVMInitializeAArch64TargetInfo();
        LLVMInitializeAArch64TargetMC();
        LLVMInitializeAArch64Disassembler();
        LLVMInitializeARMTargetInfo();
        LLVMInitializeARMTargetMC();
        LLVMInitializeARMDisassembler();
        LLVMInitializeX86TargetInfo();
        LLVMInitializeX86TargetMC();
        LLVMInitializeX86Disassembler();
    });
}

} // namespace vantor::elfdwarf
