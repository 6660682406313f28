// A test stand-in for the proxy core: accepts the core's command line
//   -m -d <dir> -f <config> -ext-ctl 127.0.0.1:<port> -secret <secret>
// writes it to its output, and sleeps until killed. When the configuration
// file holds a line "exit-after-ms: <n>", it exits by itself after n ms.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 10 || std::string(argv[1]) != "-m" || std::string(argv[2]) != "-d" ||
      std::string(argv[4]) != "-f" || std::string(argv[6]) != "-ext-ctl" ||
      std::string(argv[8]) != "-secret") {
    std::fprintf(stderr, "usage: %s -m -d DIR -f FILE -ext-ctl ADDR -secret SECRET\n", argv[0]);
    return 2;
  }
  std::printf("args:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  std::ifstream config(argv[5]);
  for (std::string line; std::getline(config, line);) {
    if (line.rfind("exit-after-ms: ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(15))));
      return 0;
    }
  }
  for (;;) pause();
}
