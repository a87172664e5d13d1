#include "capi-impl/process_setup.hpp"

#include <llvm-c/Core.h>
#include <llvm-c/Target.h>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <boost/nowide/utf8_codecvt.hpp>
#include <locale>

namespace vantor::capi::impl {

void initialise_process()
{
    // Images come from AArch64, AArch32/Thumb and x86 targets.
    LLVMInitializeAArch64TargetInfo();
    LLVMInitializeAArch64TargetMC();
    LLVMInitializeAArch64Disassembler();
    LLVMInitializeARMTargetInfo();
    LLVMInitializeARMTargetMC();
    LLVMInitializeARMDisassembler();
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();

    // Paths cross the C interface as UTF-8, whatever the process's code page.
    boost::filesystem::path::imbue(std::locale(std::locale(), new boost::nowide::utf8_codecvt<wchar_t>()));

    const boost::locale::generator generator;
    std::locale::global(generator(""));
}

void release_process() noexcept
{
    LLVMShutdown();
}

} // namespace vantor::capi::impl
