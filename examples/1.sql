-- A small script to load with sqlimport: a table and a few rows.
SET NAMES utf8mb4;

DROP TABLE IF EXISTS books;
CREATE TABLE books (
  id INT PRIMARY KEY,
  title VARCHAR(100) NOT NULL,
  author VARCHAR(100) NOT NULL,
  published YEAR NOT NULL,
  price DECIMAL(6, 2) NOT NULL
) DEFAULT CHARSET = utf8mb4;

INSERT INTO books VALUES
  (1, 'Le Petit Prince', 'Antoine de Saint-Exupéry', 1943, 9.90),
  (2, 'Cien años de soledad', 'Gabriel García Márquez', 1967, 14.50),
  (3, '吾輩は猫である', '夏目漱石', 1905, 12.00),
  (4, 'Smilla''s Sense of Snow', 'Peter Høeg', 1992, 11.25),
  (5, 'The Hitchhiker''s Guide to the Galaxy', 'Douglas Adams', 1979, 8.99);
