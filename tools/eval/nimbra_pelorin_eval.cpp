// nimbra_pelorin_eval: computes the co-processor's debug data for stored image sets.

#include "tools/eval/eval_run.h"

int main(int argc, char* argv[]) { return nimbra::pelorin::test::Run(argc, argv); }
