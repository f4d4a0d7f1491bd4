DECLARE @n int = 0, @s nvarchar(20), @d decimal(18,4) = 1.25;
SET @s = N'abc';
SELECT @n = COUNT(*) FROM T_GOODS;
SELECT @n, @s, @d * 2