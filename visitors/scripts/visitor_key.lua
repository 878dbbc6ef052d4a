-- The day's key of the recent-visitor table (visitors/redis_visitor_marks.h): the one Redis holds,
-- or, when it holds none, the fresh one the caller made, which then lives until shortly after
-- the day ends. Whichever server asks first makes the key; every other one reads it.
-- KEYS: the day's key. ARGV: a fresh key (32 hex digits), its life in seconds.
-- Returns the key Redis holds.
redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', ARGV[2])
return redis.call('GET', KEYS[1])
