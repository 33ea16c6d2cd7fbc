/*
 * Checks that the table is present by default, turns null while the hook withdraws it and returns
 * at the same address.
 */
#include <nimbra/nimbra_vopel.h>

#include <host/nimbra_vopel.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NimbraVopelTest, TableIsThereUnlessTheHookWithdrawsIt) {
  const NimbraManagerFunctions* table = GetNimbraManagerFunctions();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(std::string(table->service_name), "nimbra_pelorin");

  host::nimbra_vopel::SetFunctionsUnavailable(true);
  EXPECT_EQ(GetNimbraManagerFunctions(), nullptr);
  // Also restores the process-wide flag for later tests.
  host::nimbra_vopel::SetFunctionsUnavailable(false);
  EXPECT_EQ(GetNimbraManagerFunctions(), table);
}

}  // namespace
