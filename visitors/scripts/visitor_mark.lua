-- One view on the recent-visitor table (visitors/redis_visitor_marks.h). A new visitor's mark is
-- set to expire when its window ends; a repeat within the window changes nothing, so reloads
-- do not move the window.
-- KEYS: the day's key, the visitor's mark.
-- ARGV: the day's key the visitor was hashed under (32 hex digits), this view's token, the
-- window in seconds.
-- Returns 1 for a new visitor (marked now), 0 for a repeat, or {key} when the day's key is not
-- the one given: the key Redis holds, or "" when it holds none (lost in a restart, evicted).
local day = redis.call('GET', KEYS[1])
if day ~= ARGV[1] then return {day or ''} end
if redis.call('SET', KEYS[2], ARGV[2], 'NX', 'EX', ARGV[3]) then return 1 end
-- The mark may be this view's own, set by a first try whose reply was lost with the connection.
if redis.call('GET', KEYS[2]) == ARGV[2] then return 1 end
return 0
