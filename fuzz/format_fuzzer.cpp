// _snwprintf and _vsnwprintf with fixed formats, fuzzed arguments and fuzzed
// counts: nothing is written past `count` characters, and the return value
// and the stored text agree with the same call into a buffer large enough.
#include <windows.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <vector>

#include "format_calls.h"
#include "fuzz_support.h"

namespace {

constexpr wchar_t kUntouched = static_cast<wchar_t>(0x5A5A5A5A);
constexpr size_t kGuardChars = 64;
// Longer than any count used here.
constexpr size_t kReferenceChars = 8192;

int CallV(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  int which = data.ConsumeIntegral<int>();
  size_t count = data.ConsumeBool() ? data.ConsumeIntegralInRange<size_t>(0, 40)
                                    : data.ConsumeIntegralInRange<size_t>(0, 5000);
  bool viaList = data.ConsumeBool();

  // The same arguments three times: into a buffer of `count` followed by a
  // guard region, into an exact heap block (ASan's red zone follows it), and
  // into the reference buffer.
  std::vector<wchar_t> reference(kReferenceChars, kUntouched);
  std::vector<wchar_t> guarded(count + kGuardChars, kUntouched);
  std::unique_ptr<wchar_t[]> exact(new wchar_t[count ? count : 1]);
  int referenceResult = 0, result = 0, exactResult = 0, nullResult = 0;
  fuzz::CallWithFormat(which, data, [&](const wchar_t* format, auto... arguments) {
    referenceResult = _snwprintf(reference.data(), kReferenceChars, format, arguments...);
    result = viaList ? CallV(guarded.data(), count, format, arguments...)
                     : _snwprintf(guarded.data(), count, format, arguments...);
    exactResult = _snwprintf(exact.get(), count, format, arguments...);
    nullResult = _snwprintf(nullptr, 0, format, arguments...);
    return 0;
  });

  // Every format here is valid: -1 only when the output is longer than the
  // buffer.
  bool referenceWhole = referenceResult >= 0;
  size_t length = referenceWhole ? static_cast<size_t>(referenceResult) : kReferenceChars;
  if (referenceWhole) {
    FUZZ_CHECK(length < kReferenceChars ? reference[length] == L'\0' : true);
  }
  FUZZ_CHECK(result == exactResult);

  for (size_t i = 0; i < kGuardChars; ++i) FUZZ_CHECK(guarded[count + i] == kUntouched);
  size_t stored = length < count ? length : count;
  FUZZ_CHECK(std::wmemcmp(guarded.data(), reference.data(), stored) == 0);
  FUZZ_CHECK(std::wmemcmp(exact.get(), reference.data(), stored) == 0);
  if (referenceWhole && length < count) {
    FUZZ_CHECK(result == static_cast<int>(length));
    FUZZ_CHECK(guarded[length] == L'\0');
    // Nothing after the terminator is touched.
    for (size_t i = length + 1; i < count; ++i) FUZZ_CHECK(guarded[i] == kUntouched);
  } else if (referenceWhole && length == count) {
    // Exactly full: stored without a terminator, and counted.
    FUZZ_CHECK(result == static_cast<int>(length));
  } else {
    FUZZ_CHECK(result == -1);
  }
  FUZZ_CHECK(nullResult == -1 || (referenceWhole && nullResult == static_cast<int>(length)));
  return 0;
}
