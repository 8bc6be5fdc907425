// Windows only: log lines are UTF-8, so a console that standard output writes to is switched to
// the UTF-8 output code page; output redirected to a file leaves the console as it is.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/temp_dir.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

namespace {

TEST(ConsoleOnWindows, AConsoleGetsTheUtf8CodePageAndARedirectionDoesNot) {
  // Under ctest standard output is a pipe; the test gets a console of its own when it has none.
  (void)AllocConsole();
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    GTEST_SKIP() << "no console for this process";
  }
  const UINT original = GetConsoleOutputCP();
  ASSERT_TRUE(SetConsoleOutputCP(850));  // the OEM code page of a Western European Windows

  test_support::TempDir dir;
  HANDLE file = CreateFileW(platform::utf8_to_wide(dir.file("out.log")).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);

  SetStdHandle(STD_OUTPUT_HANDLE, file);
  platform::prepare_stdout();
  const UINT redirected = GetConsoleOutputCP();

  SetStdHandle(STD_OUTPUT_HANDLE, console);
  platform::prepare_stdout();
  const UINT on_console = GetConsoleOutputCP();

  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(file);
  CloseHandle(console);
  (void)SetConsoleOutputCP(original);

  EXPECT_EQ(redirected, 850u);
  EXPECT_EQ(on_console, static_cast<UINT>(CP_UTF8));
}

}  // namespace
