-- GET /api/list-country-codes: a fixed reply of about 10 KB.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "GET"
wrk.path = "/api/list-country-codes"
