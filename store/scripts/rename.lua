-- One counter renamed in one step: its hash moves to the new name, which takes the old one's
-- place in the creation order.
-- KEYS: the old name's hash, the new name's hash, the creation-order index.
-- ARGV: the old name as indexed, the new one.
-- Returns {0} when there is no such counter, {2} when the new name is taken, else
-- {1, hits, since}.
local old, new, order = KEYS[1], KEYS[2], KEYS[3]
local oldName, newName = ARGV[1], ARGV[2]

local stored = redis.call('HMGET', old, 'hits', 'since')
if not stored[1] then return {0} end
if redis.call('EXISTS', new) == 1 then return {2} end
local seq = redis.call('ZSCORE', order, oldName) or redis.call('HGET', old, 'seq')
redis.call('RENAME', old, new)
redis.call('ZREM', order, oldName)
if seq then redis.call('ZADD', order, seq, newName) end
return {1, stored[1], stored[2] or ''}
