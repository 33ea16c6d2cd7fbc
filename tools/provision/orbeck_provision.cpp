// orbeck_provision: provisions and checks the security chip at the factory.

#include "tools/provision/provision_run.h"

int main(int argc, char* argv[]) { return orbeck_provision::Run(argc, argv); }
