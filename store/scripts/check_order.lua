-- One slice of check's walk over the creation order (ZSCAN, a few hundred entries a slice): an
-- entry whose counter is gone is mendable, and with `mend` dropped.
-- KEYS: the creation-order index.
-- ARGV: the counters' key prefix, mend ("1" or "0"), the ZSCAN cursor ("0" for the first
-- slice), how many entries to look at.
-- Returns {the next cursor ("0" at the end), the highest creation number seen, left, mendable}.
local order, counterPrefix, mend = KEYS[1], ARGV[1], ARGV[2] == '1'
local kind = redis.call('TYPE', order).ok
if kind == 'none' then return {'0', 0, {}, {}} end
if kind ~= 'zset' then
  return {'0', 0, {'key ' .. order .. ': a ' .. kind .. ', not the creation order (a sorted set)'}, {}}
end
local mendable, top = {}, 0
local scanned = redis.call('ZSCAN', order, ARGV[3], 'COUNT', ARGV[4])
local entries = scanned[2]
for i = 1, #entries, 2 do
  local name, seq = entries[i], tonumber(entries[i + 1])
  if seq > top then top = seq end
  if redis.call('EXISTS', counterPrefix .. name) == 0 then
    mendable[#mendable + 1] = 'creation order: "' .. name .. '" has no counter'
    if mend then redis.call('ZREM', order, name) end
  end
end
return {scanned[1], top, {}, mendable}
