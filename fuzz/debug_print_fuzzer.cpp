// The debug log under long and odd insertions: narrow and wide text with
// embedded zeros, streams, numbers in every number mode (invalid ones too),
// sections with odd titles, Print and FormatTemp with fuzzed arguments,
// severities, tags. A model of the line is kept beside the logger: after
// every step the calling thread's line must equal it, every per-thread
// buffer must be terminated inside its 4096 characters, and every emitted
// line, as the log console receives it, must be the time, the expected rest,
// and never more than 4095 characters.
#include <windows.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "format_calls.h"
#include "fuzz_support.h"
#include "log/debug_print.h"

namespace {

constexpr size_t kMaxLine = kLogBufferChars - 1;
constexpr size_t kTimeChars = 13;  // "HH:mm:ss.mmm "
const wchar_t kConsole[] = L"\\\\.\\mailslot\\LudotapConsoleMailslot";
const std::wstring kDashes(63, L'-');

std::wstring Capped(std::wstring text) {
  if (text.size() > kMaxLine) text.resize(kMaxLine);
  return text;
}

std::wstring Ascii(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring Ascii(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return fuzz::WidenBytes(text);
}

// UTF-16LE as the log writes it: beyond the BMP a surrogate pair, beyond
// Unicode the replacement character.
std::vector<uint8_t> Utf16Le(const std::wstring& text) {
  std::vector<uint8_t> bytes;
  auto unit = [&](uint32_t u) {
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (wchar_t c : text) {
    uint32_t value = static_cast<uint32_t>(c);
    if (value > 0x10FFFF) {
      unit(0xFFFD);
    } else if (value > 0xFFFF) {
      unit(0xD800 + ((value - 0x10000) >> 10));
      unit(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      unit(value);
    }
  }
  return bytes;
}

const std::wstring kTags[] = {
    L"Fuzz_7", L"", L"ABCDEFGHIJKLMNOPQRST", L"ABCDEFGHIJKLMNOPQRSTUVWXY", std::wstring(5000, L'T'),
    std::wstring(30, static_cast<wchar_t>(0x1F600)), L"a\r\nb\t",
};

class LogModel {
 public:
  LogModel() {
    // Objects in a private namespace, unless the run provides one.
    if (!getenv("WINLAYER_OBJECTS")) {
      char pattern[] = "/tmp/skyglass-fuzz-XXXXXX";
      if (mkdtemp(pattern)) setenv("WINLAYER_OBJECTS", pattern, 1);
    }
    console_ = CreateMailslotW(kConsole, 0, 0, nullptr);
    FUZZ_CHECK(console_ != INVALID_HANDLE_VALUE);
    // A directory as the log file: every open fails, nothing grows.
    char directory[] = "/tmp/skyglass-fuzz-log-XXXXXX";
    FUZZ_CHECK(mkdtemp(directory) != nullptr);
    logPath_ = fuzz::WidenBytes(directory);
    Init(0);
  }

  // Every input starts from an empty line with the first tag, so that it
  // reproduces alone.
  void Reset() {
    if (tag_ != kTags[0]) {
      Init(0);
      return;
    }
    LogBuffers().lineBuffer[0] = L'\0';
    line_.clear();
    log_.m_numberMode = NumberModeDecimal;
    log_.m_severity = SeverityNone;
    log_.m_noTag = 0;
  }

  void Step(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 17)) {
      case 0: {
        std::string text = fuzz::ConsumeNarrow(data);
        const char* pointer = data.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : text.c_str();
        log_ << pointer;
        Append(pointer ? fuzz::WidenBytes(fuzz::UpToNull(text)) : L"(null)");
        break;
      }
      case 1: {
        std::wstring text = fuzz::ConsumeWide(data);
        const wchar_t* pointer = data.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : text.c_str();
        log_ << pointer;
        Append(pointer ? fuzz::UpToNull(text) : L"(null)");
        break;
      }
      case 2: {
        std::string text = fuzz::ConsumeNarrow(data);
        log_ << text;
        Append(fuzz::WidenBytes(fuzz::UpToNull(text)));
        break;
      }
      case 3: {
        std::wstring text = fuzz::ConsumeWide(data);
        log_ << text;
        Append(fuzz::UpToNull(text));
        break;
      }
      case 4: {
        std::wstringstream stream;
        stream << fuzz::ConsumeWide(data) << data.ConsumeIntegral<int>() << L' ' << fuzz::ConsumeDouble(data);
        log_ << stream;
        Append(fuzz::UpToNull(stream.str()));
        break;
      }
      case 5:
        SetNumberMode(data);
        InsertNumber(data);
        break;
      case 6:
        log_.m_severity = data.ConsumeBool() ? data.ConsumeIntegralInRange(0, 3) : data.ConsumeIntegral<int32_t>();
        log_.m_noTag = data.ConsumeBool() ? data.ConsumeIntegral<int32_t>() : 0;
        break;
      case 7:
        Section(data);
        break;
      case 8:
        Print(data);
        break;
      case 9:
        Temporary(data);
        break;
      case 10:
        PutChar('\r');
        PutChar('\n');
        Emit(false, [&] { log_.EndLine(); });
        break;
      case 11: {
        int32_t suppress = data.ConsumeBool() ? data.ConsumeIntegral<int32_t>() : 0;
        Emit(suppress != 0, [&] { log_.EmitLine(suppress); });
        break;
      }
      case 12: {
        wchar_t c = static_cast<wchar_t>(data.ConsumeBool() ? data.ConsumeIntegral<int32_t>()
                                                           : data.ConsumeIntegralInRange(0, 127));
        CDebugPrint::PutChar(c);
        PutChar(c);
        break;
      }
      case 13:
        Init(data.ConsumeIntegralInRange<size_t>(0, std::size(kTags) - 1));
        break;
      default: {
        // Long insertions, to reach the end of the line quickly.
        std::wstring piece = fuzz::ConsumeWide(data);
        std::wstring inserted = fuzz::UpToNull(piece);
        size_t times = data.ConsumeIntegralInRange<size_t>(1, 300);
        for (size_t i = 0; i < times; ++i) {
          log_ << piece;
          Append(inserted);
        }
        break;
      }
    }
    CheckBuffers();
  }

 private:
  void Init(size_t tag) {
    tag_ = kTags[tag];
    log_.Init(L"SkyglassFuzz", logPath_.c_str(), tag_.c_str(), 0);
    FUZZ_CHECK(log_.IsInitialized());
    line_.clear();
  }

  void Append(const std::wstring& text) {
    line_.append(text, 0, kMaxLine - line_.size());
  }

  void PutChar(wchar_t c) {
    if (c != L'\0' && line_.size() < kMaxLine) line_ += c;
  }

  void SetNumberMode(FuzzedDataProvider& data) {
    log_.m_numberMode = data.ConsumeBool() ? data.ConsumeIntegralInRange(0, 3) : data.ConsumeIntegral<int32_t>();
  }

  // By the number mode; an invalid mode inserts nothing.
  std::wstring ByMode(int32_t value) {
    switch (log_.m_numberMode) {
      case NumberModeDecimal:
        return Ascii("%d", value);
      case NumberModeHex8:
        return Ascii("%08X", static_cast<unsigned>(value));
      case NumberModeHex:
        return Ascii("%X", static_cast<unsigned>(value));
      default:
        return L"";
    }
  }

  void InsertNumber(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 6)) {
      case 0: {
        int value = data.ConsumeIntegral<int>();
        log_ << value;
        Append(ByMode(value));
        break;
      }
      case 1: {
        long value = data.ConsumeIntegral<long>();
        log_ << value;
        Append(ByMode(static_cast<int32_t>(value)));
        break;
      }
      case 2: {
        DWORD value = data.ConsumeIntegral<DWORD>();
        log_ << value;
        Append(ByMode(static_cast<int32_t>(value)));
        break;
      }
      case 3: {
        double value = fuzz::ConsumeDouble(data);
        log_ << value;
        // The runtime's own text of the number: infinities and NaNs are its
        // sentinels such as "1.#INF", which the C library does not write
        // (the formatter's tests pin those texts).
        wchar_t text[400] = {};
        _snwprintf(text, 399, L"%.3f", value);
        Append(text);
        break;
      }
      case 4: {
        uintptr_t value = data.ConsumeIntegral<uintptr_t>();
        log_ << reinterpret_cast<const void*>(value);
        Append(Ascii("%08X", static_cast<unsigned>(value & 0xFFFFFFFFu)));
        break;
      }
      case 5: {
        long long value = data.ConsumeIntegral<long long>();
        log_ << value;
        Append(Ascii("%016llX", static_cast<unsigned long long>(value)));
        break;
      }
      default: {
        char32_t value = data.ConsumeIntegral<char32_t>();
        log_ << value;
        Append(Ascii("%d", static_cast<int32_t>(value)));
        break;
      }
    }
  }

  // Section drops the line, keeps the severity, and writes no tag.
  void Section(FuzzedDataProvider& data) {
    std::string title = fuzz::ConsumeNarrow(data);
    int kind = data.ConsumeIntegralInRange(0, 7);
    const char* pointer = kind == 0 ? nullptr : kind == 1 ? "" : title.c_str();
    std::wstring text;
    if (pointer && *pointer) {
      text = Capped(L"--- " + fuzz::WidenBytes(fuzz::UpToNull(title)) + L" ");
      if (text.size() < kDashes.size()) text += kDashes.substr(0, kDashes.size() - text.size());
    } else {
      text = kDashes;
    }
    line_ = Capped(text + L"\r\n");
    Emit(true, [&] { log_.Section(pointer); });
  }

  // Print replaces the line with the formatted text, as far as its first
  // zero and its 4095 characters go.
  void Print(FuzzedDataProvider& data) {
    fuzz::CallWithFormat(data.ConsumeIntegral<int>(), data, [&](const wchar_t* format, auto... arguments) {
      std::vector<wchar_t> reference(2 * kLogBufferChars, L'\0');
      _snwprintf(reference.data(), reference.size() - 1, format, arguments...);
      line_ = Capped(fuzz::UpToNull(std::wstring(reference.data(), reference.size())));
      Emit(false, [&] { log_.Print(format, arguments...); });
      return 0;
    });
  }

  // FormatTemp and FormatInsert keep at most 4095 characters and leave the
  // line alone.
  void Temporary(FuzzedDataProvider& data) {
    bool insert = data.ConsumeBool();
    fuzz::CallWithFormat(data.ConsumeIntegral<int>(), data, [&](const wchar_t* format, auto... arguments) {
      std::vector<wchar_t> reference(2 * kLogBufferChars, L'\0');
      int length = _snwprintf(reference.data(), reference.size() - 1, format, arguments...);
      size_t kept = length >= 0 && static_cast<size_t>(length) < kMaxLine ? static_cast<size_t>(length) : kMaxLine;
      const wchar_t* result = insert ? log_.FormatInsert(format, arguments...) : FormatTemp(format, arguments...);
      FUZZ_CHECK(std::wmemcmp(result, reference.data(), kept) == 0);
      FUZZ_CHECK(result[kept] == L'\0');
      return 0;
    });
  }

  // Runs an emitting call and checks the one console message it sends.
  template <typename Call>
  void Emit(bool suppressTag, Call call) {
    std::wstring rest;
    if (!suppressTag && !log_.m_noTag && !tag_.empty()) {
      std::wstring padded = tag_.size() < 20 ? std::wstring(20 - tag_.size(), L' ') + tag_ : tag_;
      rest += Capped(L"[   " + padded + L"]");
    }
    if (log_.m_severity == SeverityWarning) rest += L" <WARN> ";
    if (log_.m_severity == SeverityError) rest += L" <ERR> ";
    rest += line_;
    if (rest.size() > kMaxLine - kTimeChars) rest.resize(kMaxLine - kTimeChars);

    call();
    line_.clear();
    FUZZ_CHECK(log_.m_numberMode == NumberModeDecimal && log_.m_severity == SeverityNone && log_.m_noTag == 0);

    static uint8_t message[40000];
    DWORD size = 0;
    FUZZ_CHECK(ReadFile(console_, message, sizeof message, &size, nullptr));
    std::vector<uint8_t> expected = Utf16Le(rest);
    FUZZ_CHECK(size == 2 * kTimeChars + expected.size() + 2);
    FUZZ_CHECK(message[size - 2] == 0 && message[size - 1] == 0);
    // "HH:mm:ss.mmm ", one byte per unit.
    const char kShape[] = "99:99:99.999 ";
    for (size_t i = 0; i < kTimeChars; ++i) {
      uint8_t c = message[2 * i];
      FUZZ_CHECK(message[2 * i + 1] == 0);
      FUZZ_CHECK(kShape[i] == '9' ? (c >= '0' && c <= '9') : c == static_cast<uint8_t>(kShape[i]));
    }
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), message + 2 * kTimeChars));
    // One line, one message.
    FUZZ_CHECK(!ReadFile(console_, message, sizeof message, &size, nullptr));
  }

  void CheckBuffers() {
    ThreadLogBuffers& buffers = LogBuffers();
    for (const wchar_t* buffer : {buffers.lineBuffer, buffers.tempBuffer, buffers.insertBuffer, buffers.printBuffer}) {
      FUZZ_CHECK(wcsnlen(buffer, kLogBufferChars) < kLogBufferChars);
    }
    FUZZ_CHECK(std::wcslen(buffers.lineBuffer) == line_.size());
    FUZZ_CHECK(std::wmemcmp(buffers.lineBuffer, line_.data(), line_.size()) == 0);
  }

  CDebugPrint log_;
  HANDLE console_ = nullptr;
  std::wstring logPath_;
  std::wstring tag_;
  std::wstring line_;  // what the thread's line must hold
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static LogModel* model = new LogModel;  // for the whole run, like the process's log
  model->Reset();
  FuzzedDataProvider data(bytes, size);
  for (int steps = 0; steps < 64 && data.remaining_bytes() > 0; ++steps) model->Step(data);
  return 0;
}
