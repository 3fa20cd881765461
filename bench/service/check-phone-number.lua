-- POST /api/check-phone-number with a form body. Without ROVUDER_BENCH_MIX every request asks for the
-- number service-load seeds. With it, numbers are made from the templates in ROVUDER_BENCH_NUMBERS
-- (make-numbers.py: "REGION PREFIX TAIL" per line):
--   distinct  every request of a run asks for another number, and run n (ROVUDER_BENCH_RUN) starts
--             1,000,000 numbers after run n - 1, so up to 15 runs never meet
--   zipf      100,000 numbers, the one of rank r asked with weight 1/r, as a few spam callers are
--             looked up far more often than the rest
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "POST"
wrk.path = "/api/check-phone-number"
wrk.body = "country_code=GB&phone_number=2079460000"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

local mix = os.getenv("ROVUDER_BENCH_MIX")
if mix == nil or mix == "" then
   return
end

-- Threads are told apart by an id handed out before they start.
local next_id = 0
function setup(thread)
   thread:set("thread_id", next_id)
   next_id = next_id + 1
end

local threads = tonumber(os.getenv("ROVUDER_BENCH_THREADS") or "64")
local SET_SIZE = 100000
local SPREAD = 7919 -- prime, so multiplying by it permutes the residues of 10^n and of SET_SIZE

local regions, heads, tails = {}, {}, {}
local templates = 0

local function load_templates()
   local path = os.getenv("ROVUDER_BENCH_NUMBERS") or error("ROVUDER_BENCH_NUMBERS is not set")
   for line in io.lines(path) do
      local region, head, tail = line:match("^(%u%u) (%S+) (%d+)$")
      if region then
         templates = templates + 1
         regions[templates], heads[templates], tails[templates] = region, head, tonumber(tail)
      end
   end
   assert(templates > 0, "no templates in " .. path)
end

-- The g-th number: templates in turn, each with its tail digits spread over their range.
local function body_of(g)
   local t = g % templates + 1
   local k = math.floor(g / templates)
   local width = tails[t]
   local tail = (k * SPREAD) % (10 ^ width)
   return string.format("country_code=%s&phone_number=%s%0" .. width .. "d", regions[t], heads[t], tail)
end

local counter = 0
local base = 0
local cumulative = nil

function init(args)
   load_templates()
   local id = thread_id or 0
   local run = tonumber(os.getenv("ROVUDER_BENCH_RUN") or "0")
   base = run * 1000000
   math.randomseed(1 + id * 104729 + run)
   if mix == "zipf" then
      cumulative = {}
      local sum = 0
      for r = 1, SET_SIZE do
         sum = sum + 1 / r
         cumulative[r] = sum
      end
      for r = 1, SET_SIZE do
         cumulative[r] = cumulative[r] / sum
      end
   elseif mix ~= "distinct" then
      error("ROVUDER_BENCH_MIX is distinct or zipf, not " .. mix)
   end
   counter = id
end

local function zipf_rank()
   local u = math.random()
   local lo, hi = 1, SET_SIZE
   while lo < hi do
      local mid = math.floor((lo + hi) / 2)
      if cumulative[mid] < u then lo = mid + 1 else hi = mid end
   end
   return lo
end

function request()
   local g
   if cumulative then
      -- Ranks are scattered over the set so the popular numbers are not one template's.
      g = ((zipf_rank() - 1) * SPREAD) % SET_SIZE
   else
      g = base + counter
      counter = counter + threads
   end
   return wrk.format(nil, nil, nil, body_of(g))
end
