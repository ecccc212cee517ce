// Built into both test plugins: the library's constructor creates the file named by ORDVIK_LOAD_MARK,
// so a test sees that a program loaded the library, before Qt asks it for anything.

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {
[[gnu::constructor]] void LeaveLoadMark() {
    if (const char* mark = std::getenv("ORDVIK_LOAD_MARK"))
        ::close(::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}
} // namespace
