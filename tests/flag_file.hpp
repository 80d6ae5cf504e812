// The puzzle's solution as the tests read it: the first line of the flag file,
// without its line end. Empty when the file cannot be read.
#pragma once

#include <cstdio>
#include <string>

inline std::string read_flag_file(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return {};
    }
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    std::string flag = read ? line : "";
    flag.erase(flag.find_last_not_of("\r\n") + 1);
    return flag;
}
