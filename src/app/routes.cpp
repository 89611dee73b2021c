/*
 * Builds route tables holding just what the account area registers.
 */
#include "app/routes.h"

namespace app {

RouteTables all_routes() {
    RouteTables t;
    register_account_routes(t);
    return t;
}

}  // namespace app
