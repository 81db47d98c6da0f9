-- wrk's requests for zekd's HTTP API: each a /bin/send GET form with one
-- text to RECIPIENTS numbers (the script's argument, 10 by default), as a
-- client of the road driver's installation (user load0) sends it.
local recipients = 10
local counter = 0
local refused = 0

function init(args)
   recipients = tonumber(args[1]) or 10
end

function request()
   counter = counter + 1
   local q = "/bin/send?USERNAME=load0&PASSWORD=loadpw&SOURCEADDR=4612345&MESSAGE=w" .. counter
   for i = 0, recipients - 1 do
      q = q .. "&DESTADDR=467" .. (10000000 + i)
   end
   return wrk.format("GET", q)
end

function response(status, headers, body)
   if status ~= 200 then
      refused = refused + 1
   end
end
