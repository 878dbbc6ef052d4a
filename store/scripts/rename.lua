-- One counter renamed in one step: its hash moves to the new name, which takes the old one's
-- place in the creation order.
-- Its history hash goes with it.
-- KEYS: the old name's hash, the new name's hash, the creation-order index, the old and the new
-- name's history hashes.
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
redis.call('DEL', KEYS[5])
if redis.call('EXISTS', KEYS[4]) == 1 then redis.call('RENAME', KEYS[4], KEYS[5]) end
redis.call('ZREM', order, oldName)
if seq then redis.call('ZADD', order, seq, newName) end
return {1, stored[1], stored[2] or ''}
