#pragma once

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace kov::pipe::testing {

// Sends the process's standard output to a temporary file while it lives, so
// a test can read exactly what was written there.
class captured_stdout_t {
public:
    captured_stdout_t()
    {
        std::cout.flush();
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(STDOUT_FILENO);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
            throw std::runtime_error("cannot capture standard output");
        }
    }
    captured_stdout_t(const captured_stdout_t&) = delete;
    captured_stdout_t& operator=(const captured_stdout_t&) = delete;
    ~captured_stdout_t() { restore(); }

    // Everything written since construction; output goes back to the terminal.
    std::string take()
    {
        restore();
        std::string text;
        std::rewind(file_);
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::cout.flush();
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace kov::pipe::testing
