// The shop database of the model tests (support/shop_db_fixture.h) and the
// misbehaving databases they use.
#pragma once

#include "support/faulty_database.h"
#include "support/shop_db_fixture.h"

namespace tenvo::model::testing {

using tenvo::testing::BreakingDatabase;
using tenvo::testing::FailingDatabase;
using tenvo::testing::ShopDbTest;

}  // namespace tenvo::model::testing
