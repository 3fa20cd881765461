#include "handlers.h"

namespace rovuder::service {

void addRoutes(Router &router, ServiceContext &context)
{
    addProfileRoutes(router, context);
    addLookupRoutes(router, context);
}

} // namespace rovuder::service
