-- Every counter in creation order, read in one step so the list is one moment's.
-- KEYS: the creation-order index. ARGV: the counters' key prefix.
-- Returns {name, hits, since, name, hits, since, ...}.
local names = redis.call('ZRANGE', KEYS[1], 0, -1)
local out = {}
for _, name in ipairs(names) do
  local stored = redis.call('HMGET', ARGV[1] .. name, 'hits', 'since')
  if stored[1] then
    out[#out + 1] = name
    out[#out + 1] = stored[1]
    out[#out + 1] = stored[2] or ''
  end
end
return out
