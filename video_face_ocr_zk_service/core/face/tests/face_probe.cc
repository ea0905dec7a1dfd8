// Loads one face model through the runner in its own process, so tests can watch two processes
// meet at the Core ML initialisation lock.
//
//   tamsel_face_probe MODEL [CACHE_DIR]
// The library's informational lines (the lock's among them) go to standard output; the last
// line is "loaded rc=<code>".
#include <cstdio>

#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tamsel_face_probe MODEL [CACHE_DIR]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 2) tamsel::setFaceCoreMLCompiledCacheDir(argv[2]);
  tamsel::CNet net;
  const int rc = net.loadModel(argv[1]);
  std::printf("loaded rc=%d\n", rc);
  return rc == 0 ? 0 : 1;
}
