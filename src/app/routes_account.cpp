// Routes of the account area: product information (and, as they arrive, the
// login, session and logout routes).
#include "app/http_front.h"
#include "app/routes.h"
#include "app/service.h"

namespace app {

void register_account_routes(RouteTables& t) {
    t.get_open["/api/product"] = [](Handler& h) { return h.send(200, h.service().product_info); };
}

}  // namespace app
