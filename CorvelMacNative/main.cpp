#include <cstdio>

int main() {
    std::fputs("Usage: CorvelMacNative [--check-permissions | --list-windows | --capture <id> <out> | "
               "--ocr <imgPath> <lang> | --audio-loopback | --daemon --studio-url <url>]\n",
               stderr);
    return 1;
}
