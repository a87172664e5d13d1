/*
 * Turns lines of A64 assembly into instruction words by writing them to a temporary file, running
 * llvm-mc-19 on it through the shell and reading the encodings out of its listing. The tool must
 * be on the PATH; a failed run or an unexpected number of encodings throws std::runtime_error.
 */
#pragma once

// A64 encodings assembled by llvm-mc, one per instruction line.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temporary_directory.hpp"

namespace vantor::testing::qerb {

inline std::vector<std::uint32_t> assemble_a64(const std::vector<std::string>& lines)
{
    const temporary_directory_t directory;
    const auto source = directory / "input.s";
    {
        // The inner scope closes the file, so the text is on disk before the tool reads it.
        std::ofstream out(source);
        for (const auto& line : lines) {
            out << line << '\n';
        }
    }
    const std::string command = "llvm-mc-19 -triple=aarch64 -show-encoding '" + source.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run llvm-mc-19");
    }
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("llvm-mc-19 failed: " + output);
    }
    std::vector<std::uint32_t> words;
    const std::string marker = "encoding: [";
    for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        std::uint32_t word = 0;
        std::size_t cursor = at + marker.size();
        for (int byte = 0; byte < 4; ++byte) {
            // The listing gives the lowest byte first, four characters each plus a comma, hence
            // the step of 5: [0x1f,0x20,0x03,0xd5] becomes 0xD503201F.
            word |= static_cast<std::uint32_t>(std::stoul(output.substr(cursor, 4), nullptr, 16)) << (8 * byte);
            cursor += 5;
        }
        words.push_back(word);
    }
    // Each line must be exactly one instruction: a label or blank line gives no encoding and ends
    // up here.
    if (words.size() != lines.size()) {
        throw std::runtime_error("llvm-mc-19 gave " + std::to_string(words.size()) + " encodings: " + output);
    }
    return words;
}

} // namespace vantor::testing::qerb
