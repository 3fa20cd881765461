-- GET /api/get-profile as the user service-load makes; its token comes in ROVUDER_BENCH_TOKEN.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "GET"
wrk.path = "/api/get-profile"
wrk.headers["Authorization"] = "Token " .. (os.getenv("ROVUDER_BENCH_TOKEN") or "")
