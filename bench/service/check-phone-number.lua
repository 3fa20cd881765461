-- POST /api/check-phone-number with a form body; the number is the one service-load seeds.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "POST"
wrk.path = "/api/check-phone-number"
wrk.body = "country_code=GB&phone_number=2079460000"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
