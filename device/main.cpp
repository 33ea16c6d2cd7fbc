// face_device: the simulated device runner.

#include <iostream>

#include "device/face_device.h"

int main(int argc, char* argv[]) {
  return host::device::FaceDeviceMain(argc, argv, std::cout, std::cerr);
}
