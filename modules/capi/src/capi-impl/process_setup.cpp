#include "capi-impl/process_setup.hpp"

#include <llvm-c/Core.h>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <boost/nowide/utf8_codecvt.hpp>
#include <locale>

#include "elfdwarf/targets.hpp"

namespace vantor::capi::impl {

void initialise_process()
{
    // Once per process: the registered targets are plain statics that
    // LLVMShutdown leaves in place, so a later open still finds them.
    elfdwarf::initialize_targets();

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
