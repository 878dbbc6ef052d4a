-- One counter's hits (and date) set in one step, as the admin tool's set and reset do.
-- KEYS: the counter's hash, the creation sequence, the creation-order index.
-- ARGV: the name as indexed, the hits, the date ("" keeps the counter's), today, create ("1" or
-- "0").
-- Returns {0} for a missing counter not created, else {1, hits, since} as stored now.
local counter, sequence, order = KEYS[1], KEYS[2], KEYS[3]
local name, hits, since, today, create = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5] == '1'

local stored = redis.call('HMGET', counter, 'hits', 'since')
if not stored[1] then
  if not create then return {0} end
  if since == '' then since = today end
  local seq = redis.call('INCR', sequence)
  redis.call('HSET', counter, 'hits', hits, 'since', since, 'seq', seq)
  redis.call('ZADD', order, seq, name)
  return {1, hits, since}
end
if since == '' then since = stored[2] or today end
redis.call('HSET', counter, 'hits', hits, 'since', since)
return {1, hits, since}
