DECLARE @i int = 0
WHILE @i < 5
BEGIN
  SET @i = @i + 1
  IF @i = 3 CONTINUE
  IF @i > 4 BREAK ELSE PRINT 'step'
END
SELECT @i