// Windows command lines: splitting and quoting.
#pragma once

#include <string>
#include <vector>

namespace winlayer {

// Splits a command line by the rules of CommandLineToArgvW. An empty
// command line gives no elements here (the API substitutes the program path).
std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine);

// Joins arguments into a command line that SplitCommandLine gives back
// unchanged. The first is the program name, which can only be quoted whole.
std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments);

}  // namespace winlayer
