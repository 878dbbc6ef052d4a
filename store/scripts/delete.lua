-- One counter removed in one step: its hash and its place in the creation order.
-- Its history goes too.
-- KEYS: the counter's hash, the creation-order index, its history hash. ARGV: the name as indexed;
-- for prune, also the hits and date the counter must still hold (else it stays: {2}).
-- Returns {0} when there is no such counter, else {1, hits, since} as it was.
local counter, order, name = KEYS[1], KEYS[2], ARGV[1]
local stored = redis.call('HMGET', counter, 'hits', 'since')
if not stored[1] then return {0} end
if ARGV[2] and (stored[1] ~= ARGV[2] or (stored[2] or '') ~= ARGV[3]) then return {2} end
redis.call('DEL', counter, KEYS[3])
redis.call('ZREM', order, name)
return {1, stored[1], stored[2] or ''}
