-- POST /api/check-email for an address whose verdict the service has cached.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "../service/report.lua")

wrk.method = "POST"
wrk.path = "/api/check-email"
wrk.body = '{"email":"ann@bench.test"}'
wrk.headers["Content-Type"] = "application/json"
