-- A counter's history replaced in one step.
-- KEYS: the counter's hash, its history hash. ARGV: field, views, field, views, ...
-- Returns 0 when there is no such counter (nothing changed), else 1.
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('DEL', KEYS[2])
for i = 1, #ARGV, 2 do redis.call('HSET', KEYS[2], ARGV[i], ARGV[i + 1]) end
return 1
