-- Every counter in creation order with its views of a run of days, in one step.
-- KEYS: the creation-order index. ARGV: the counters' key prefix, the history key prefix, then
-- the days ("yyyy-mm-dd").
-- Returns {name, hits, since, views of each day..., name, ...}; a day without views is 0.
local names = redis.call('ZRANGE', KEYS[1], 0, -1)
local counterPrefix, historyPrefix = ARGV[1], ARGV[2]
local days = {}
for i = 3, #ARGV do days[#days + 1] = ARGV[i] end
local out = {}
for _, name in ipairs(names) do
  local stored = redis.call('HMGET', counterPrefix .. name, 'hits', 'since')
  if stored[1] then
    out[#out + 1] = name
    out[#out + 1] = stored[1]
    out[#out + 1] = stored[2] or ''
    local views = redis.call('HMGET', historyPrefix .. name, unpack(days))
    for i = 1, #days do out[#out + 1] = views[i] or '0' end
  end
end
return out
