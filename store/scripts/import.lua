-- One slice of an import: the counters named set in one step, the others left as they are, so a
-- hit at the same moment is never lost: it counts before the change or after it. An import
-- sends a few hundred counters a slice, so Redis is never held for long while hits wait.
-- KEYS: the creation sequence, the creation-order index.
-- ARGV: the counters' key prefix, today, "1" to check the keys only (changing nothing), then
-- name, hits, since ("" keeps a counter's date) for each counter, new ones created after every
-- other counter in this order.
-- Returns {added, changed}. Every key is checked before the first change, so an error leaves
-- the slice as it was.
local sequence, order, prefix, today, checkOnly = KEYS[1], KEYS[2], ARGV[1], ARGV[2], ARGV[3] == '1'
for i = 4, #ARGV, 3 do
  local kind = redis.call('TYPE', prefix .. ARGV[i]).ok
  if kind ~= 'none' and kind ~= 'hash' then
    return redis.error_reply('WRONGTYPE a counter key holds a ' .. kind)
  end
end
if checkOnly then return {0, 0} end
local added, changed = 0, 0
for i = 4, #ARGV, 3 do
  local name, hits, since = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  local key = prefix .. name
  local stored = redis.call('HMGET', key, 'hits', 'since')
  if not stored[1] then
    if since == '' then since = today end
    local seq = redis.call('INCR', sequence)
    redis.call('HSET', key, 'hits', hits, 'since', since, 'seq', seq)
    redis.call('ZADD', order, seq, name)
    added = added + 1
  else
    if since == '' then since = stored[2] or today end
    if stored[1] ~= hits or stored[2] ~= since then changed = changed + 1 end
    redis.call('HSET', key, 'hits', hits, 'since', since)
  end
end
return {added, changed}
